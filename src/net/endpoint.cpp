// Socket set-up and release shared by outgoing connections, the listener and
// accepted clients.
#include <stdio.h>
#include <string.h>

#include "../util/util.h"
#include "endpoint.h"
#include "net.h"

int openstreamsocket(SOCKET* psock, int ms)
{
    if (netstartup() != 0) {
        fputs("WSAStartup() failed.\n", stdout);
        return 1;
    }
    *psock = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (*psock == INVALID_SOCKET) {
        fputs("socket() failed.\n", stdout);
        netcleanup();
        return 1;
    }
    if (setsockettimeouts(*psock, ms) != 0) {
        fputs("setsockettimeouts() failed.\n", stdout);
        abandonsocket(*psock);
        return 1;
    }
    return 0;
}

void abandonsocket(SOCKET sock)
{
    netclose(sock);
    netcleanup();
}

void makeendpoint(struct sockaddr_in* endpoint, const char* address, const char* port)
{
    // Text that is not a number is port 0; the number is cut to its low 16 bits.
    int32_t number = 0;
    scanint32(port, &number);

    memset(endpoint, 0, sizeof(*endpoint));
    endpoint->sin_family = AF_INET;
    endpoint->sin_addr.s_addr = inet_addr(address);
    endpoint->sin_port = htons((uint16_t)number);
}

int closeendpoint(SOCKET sock, int holdsreference)
{
    if (netclose(sock) != 0) {
        fputs("closesocket() failed.\n", stdout);
        return 1;
    }
    if (holdsreference && netcleanup() != 0) return 1;
    return 0;
}

int endsending(SOCKET sock)
{
    if (netshutdownsend(sock) != 0) {
        fputs("shutdown() failed.\n", stdout);
        return 1;
    }
    return 0;
}

// Reads and throws away until each connection has ended its side. A peer that
// trickles bytes does not move the deadline, so none can hold the next client
// up for longer than RELEASEMS.
static void drain(SOCKET* open, int count)
{
    long long deadline = monotonicms() + RELEASEMS;
    for (;;) {
        int left = 0;
        for (int i = 0; i < count; i++) left |= open[i] != INVALID_SOCKET;
        long long ms = deadline - monotonicms();
        if (!left || ms <= 0) return;

        int ready = waitthroughstop(open, count, (int)ms);
        if (ready <= 0) return;
        for (int i = 0; i < count; i++) {
            if (((ready >> i) & 1) && discardnow(open[i]) != 0) open[i] = INVALID_SOCKET;
        }
    }
}

void endconnections(struct ending* conns, int count)
{
    SOCKET open[WAITMAX];
    for (int i = 0; i < count; i++) {
        // Shut down once only: a second shutdown of a connection both sides
        // have ended fails.
        if (!conns[i].sendended) endsending(conns[i].sock);
        conns[i].sendended = 1;
        open[i] = conns[i].sock;
    }
    drain(open, count);
}

int releaseending(struct ending conn)
{
    endconnections(&conn, 1);
    return closeendpoint(conn.sock, conn.holdsreference);
}
