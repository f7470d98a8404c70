// Outgoing connections: time-outs, connecting, sending a whole buffer,
// receiving, releasing.
#include <stdio.h>

#include "endpoint.h"
#include "net.h"

enum { CONNECTIONTIMEOUTMS = 10000 };

int setsockettimeouts(SOCKET sock, int ms)
{
    if (netsettimeout(sock, SO_SNDTIMEO, ms) != 0) {
        fputs("setsockopt() failed.\n", stdout);
        return 1;
    }
    if (netsettimeout(sock, SO_RCVTIMEO, ms) != 0) {
        fputs("setsockopt() failed.\n", stdout);
        return 1;
    }
    return 0;
}

int inittcpcli(SOCKET* psock, const char* address, const char* port)
{
    if (openstreamsocket(psock, CONNECTIONTIMEOUTMS) != 0) return 1;

    struct sockaddr_in endpoint;
    makeendpoint(&endpoint, address, port);
    if (netconnect(*psock, (struct sockaddr*)&endpoint, sizeof(endpoint)) != 0) {
        fputs("connect() failed.\n", stdout);
        abandonsocket(*psock);
        return 1;
    }
    return 0;
}

static int sendwhole(SOCKET sock, const char* data, int n, int more)
{
    int sent = 0;
    while (sent < n) {
        int r = netsend(sock, data + sent, n - sent, more);
        if (r < 0) {
            fputs("send() failed.\n", stdout);
            return 1;
        }
        if (r == 0) {
            fputs("send() timed out.\n", stdout);
            return 2;
        }
        sent += r;
    }
    return 0;
}

int sendall(SOCKET sock, const char* data, int n) { return sendwhole(sock, data, n, 0); }

int sendallmore(SOCKET sock, const char* data, int n) { return sendwhole(sock, data, n, 1); }

int pushsends(SOCKET sock)
{
    if (netpush(sock) != 0) {
        fputs("setsockopt() failed.\n", stdout);
        return 1;
    }
    return 0;
}

int recvsome(SOCKET sock, char* buf, int n) { return netrecv(sock, buf, n); }

int releasetcpcli(SOCKET sock) { return releasesocket(sock, 1); }
