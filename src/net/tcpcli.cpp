// Outgoing connections: time-outs, connecting, sending a whole buffer,
// waiting, receiving, releasing.
#include <stdio.h>

#include "endpoint.h"
#include "net.h"

enum { CONNECTIONTIMEOUTMS = 10000, DISCARDSIZE = 65536 };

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
    if (netnodelay(*psock) != 0) {
        fputs("setsockopt() failed.\n", stdout);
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

int holdsends(SOCKET sock)
{
    if (nethold(sock) != 0) {
        fputs("setsockopt() failed.\n", stdout);
        return 1;
    }
    return 0;
}

int pushsends(SOCKET sock)
{
    if (netpush(sock) != 0) {
        fputs("setsockopt() failed.\n", stdout);
        return 1;
    }
    return 0;
}

int waitreadable(SOCKET a, SOCKET b, int ms)
{
    SOCKET socks[2] = {a, b};
    return waitsockets(socks, 2, ms);
}

int recvsome(SOCKET sock, char* buf, int n) { return netrecv(sock, buf, n); }

// A peer may send far more than it is sent: each receive takes as much as a
// socket's queue usually holds, and a short one took all there was.
int discardnow(SOCKET sock)
{
    static char sink[DISCARDSIZE];
    for (;;) {
        int n = recvnow(sock, sink, DISCARDSIZE);
        if (n == RECV_NOTHING) return 0;
        if (n <= 0) return 1;
        if (n < DISCARDSIZE) return 0;
    }
}

int releasetcpcli(SOCKET sock)
{
    struct ending conn = {sock, 0, 1};
    return releaseending(conn);
}
