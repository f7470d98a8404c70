// The listening side: set-up, waiting for and accepting one client at a time,
// and the server loop that hands each client to a handler.
#include <stdio.h>

#include "endpoint.h"
#include "net.h"

enum { LISTENERTIMEOUTMS = 10000, HOSTTEXTSIZE = 1025, SERVICETEXTSIZE = 32 };

int inittcpsrv(SOCKET* psock, const char* address, const char* port, int backlog, int ms)
{
    if (openstreamsocket(psock, ms) != 0) return 1;

    if (netsetportuse(*psock) != 0) {
        fputs("setsockopt() failed.\n", stdout);
        abandonsocket(*psock);
        return 1;
    }

    struct sockaddr_in endpoint;
    makeendpoint(&endpoint, address, port);
    if (bind(*psock, (struct sockaddr*)&endpoint, sizeof(endpoint)) != 0) {
        fputs("bind() failed.\n", stdout);
        abandonsocket(*psock);
        return 1;
    }
    if (listen(*psock, backlog) != 0) {
        fputs("listen() failed.\n", stdout);
        abandonsocket(*psock);
        return 1;
    }
    return 0;
}

// 0 accepted, 1 failure or a stop request, 2 nothing accepted this time: the
// wait timed out, or the connection went away before it could be accepted.
int waitforcli(SOCKET srv, SOCKET* pcli, int ms)
{
    *pcli = INVALID_SOCKET;

    int ready = waitreadable(srv, INVALID_SOCKET, ms == 0 ? -1 : ms);
    if (ready < 0) {
        // A stop request ends the wait as well, and is no failure.
        if (!stoprequested()) fputs("select() failed.\n", stdout);
        return 1;
    }
    if (ready == 0) {
        fputs("select() timed out.\n", stdout);
        return 2;
    }

    struct sockaddr_storage peer;
    socklen_t peerlen = sizeof(peer);
    SOCKET cli = accept(srv, (struct sockaddr*)&peer, &peerlen);
    if (cli == INVALID_SOCKET) {
        fputs("accept() failed.\n", stdout);
        // One client resetting early must not stop the server for everyone.
        return neterr_connectiongone() ? 2 : 1;
    }
    if (netnodelay(cli) != 0) {
        fputs("setsockopt() failed.\n", stdout);
        netclose(cli);
        return 1;
    }
    *pcli = cli;

    char host[HOSTTEXTSIZE];
    char service[SERVICETEXTSIZE];
    if (getnameinfo((struct sockaddr*)&peer, peerlen, host, sizeof(host), service, sizeof(service),
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        fputs("getnameinfo() failed.\n", stdout);
        netclose(cli);
        *pcli = INVALID_SOCKET;
        return 1;
    }
    printf("Accepted connection from host %s and port %s.\n", host, service);
    return 0;
}

// The connections handed over for the session being served, in order.
static struct ending handedover[HANDOVERMAX];
static int handovers;

void handovertcpcli(SOCKET sock, int sendended)
{
    struct ending conn = {sock, sendended, 1};
    if (handovers == HANDOVERMAX) {
        releaseending(conn);
        return;
    }
    handedover[handovers++] = conn;
}

// The accepted socket holds no socket-library reference of its own. The
// client's end goes first: no server's delays it.
int disconnectcli(SOCKET cli)
{
    struct ending conns[WAITMAX] = {{cli, 0, 0}};
    int count = 1;
    for (int i = 0; i < handovers; i++) conns[count++] = handedover[i];
    handovers = 0;

    endconnections(conns, count);
    int result = closeendpoint(cli, 0);
    for (int i = 1; i < count; i++) closeendpoint(conns[i].sock, conns[i].holdsreference);
    return result;
}

// A listener has nothing on its way to drain.
int releasetcpsrv(SOCKET srv)
{
    if (netshutdown(srv) != 0) fputs("shutdown() failed.\n", stdout);
    return closeendpoint(srv, 1);
}

int LaunchSingleCliTCPSrv(const char* port, clienthandler handler, void* user)
{
    SOCKET srv;
    if (inittcpsrv(&srv, "0.0.0.0", port, 1, LISTENERTIMEOUTMS) != 0) return 1;

    for (;;) {
        SOCKET cli;
        int r = waitforcli(srv, &cli, LISTENERTIMEOUTMS);
        if (r == 2) continue;
        if (r != 0) break;

        if (handler(cli, user) != 0) fputs("Error while communicating with the client.\n", stdout);
        if (disconnectcli(cli) != 0) break;
    }
    releasetcpsrv(srv);
    return 1;
}
