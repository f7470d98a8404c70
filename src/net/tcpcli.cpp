// Connections: starting and finishing a connect, sends and receives that
// never wait, and closing.
#include <stdio.h>

#include "endpoint.h"

int inittcpcli(SOCKET* psock, const char* address, const char* port)
{
    if (openstreamsocket(psock) != 0) return 1;
    if (netnodelay(*psock) != 0 || netoobinline(*psock) != 0) {
        logline("setsockopt() failed.\n");
        abandonsocket(*psock);
        return 1;
    }
    struct sockaddr_in endpoint;
    makeendpoint(&endpoint, address, port);
    if (netconnect(*psock, (struct sockaddr*)&endpoint, sizeof(endpoint)) < 0) {
        logline("connect() failed.\n");
        abandonsocket(*psock);
        return 1;
    }
    connectstarted(*psock, &endpoint);
    return 0;
}

int connectedtcpcli(SOCKET sock)
{
    int error = netconnecterror(sock);
    // A connection to ourselves reaches no server.
    if (error == 0 && !connectedtoself(sock)) return 0;
    // Reached: the peer's failure is the session's, not the connect's.
    if (netreseterror(error)) return 2;
    logline("connect() failed.\n");
    return 1;
}

int sendsome(SOCKET sock, const char* data, int n)
{
    int r = netsend(sock, data, n);
    if (r == NET_AGAIN) return 0;
    if (r < 0) logline("send() failed.\n");
    return r;
}

int recvsome(SOCKET sock, char* buf, int n)
{
    int r = netrecv(sock, buf, n);
    return r == NET_AGAIN ? RECV_NOTHING : r;
}

// One receive a turn, of all the socket's queue holds: a peer is read as
// fast as it sends, and one that sends as fast as it is read does not hold
// the loop.
int discardsome(SOCKET sock)
{
    int n = netdiscard(sock, DISCARDMAX);
    return n == NET_AGAIN ? RECV_NOTHING : n;
}

int endsending(SOCKET sock)
{
    if (netshutdownsend(sock) != 0) {
        logline("shutdown() failed.\n");
        return 1;
    }
    return 0;
}

int closetcp(SOCKET sock, int holdsreference)
{
    if (netclose(sock) != 0) {
        logline("closesocket() failed.\n");
        return 1;
    }
    if (holdsreference && netcleanup() != 0) return 1;
    return 0;
}

void resettcp(SOCKET sock, int holdsreference)
{
    netreset(sock);
    if (holdsreference) netcleanup();
}
