// The listening side: set-up, waiting for and accepting one client at a time
// while earlier sessions end, and the server loop that hands each client to
// a handler.
#include <stdio.h>

#include "endpoint.h"

enum { LISTENERTIMEOUTMS = 10000, HOSTTEXTSIZE = 1025, SERVICETEXTSIZE = 32 };

int inittcpsrv(SOCKET* psock, const char* address, const char* port, int backlog)
{
    if (openstreamsocket(psock) != 0) return 1;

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

// Serves the endings until the listener is readable: 0, 1 when the wait
// failed or a stop came, 2 when ms passed first.
static int WaitListener(SOCKET srv, int ms, struct endings* e)
{
    long long deadline = ms < 0 ? -1 : monotonicms() + ms;
    for (;;) {
        struct waitset set;
        waitclear(&set);
        int listener = waitadd(&set, srv, WANTREAD);
        long long wake = endingswait(e, &set);
        logwait(&set);
        if (wake < 0 || (deadline >= 0 && deadline < wake)) wake = deadline;

        if (waitrun(&set, wake, 1) < 0) {
            // A stop request ends the wait as well, and is no failure.
            if (!stoprequested()) fputs("select() failed.\n", stdout);
            return 1;
        }
        endingsserve(e, &set);
        logserve(&set);
        if (waitready(&set, listener, WANTREAD)) return 0;
        if (deadline >= 0 && monotonicms() >= deadline) {
            fputs("select() timed out.\n", stdout);
            return 2;
        }
    }
}

int waitforcli(SOCKET srv, SOCKET* pcli, int ms, struct endings* e)
{
    *pcli = INVALID_SOCKET;
    int ready = WaitListener(srv, ms, e);
    if (ready != 0) return ready;

    struct sockaddr_storage peer;
    socklen_t peerlen = sizeof(peer);
    SOCKET cli = netaccept(srv, (struct sockaddr*)&peer, &peerlen);
    if (cli == INVALID_SOCKET) {
        // Read before the line is printed, which may change it.
        int gone = neterr_connectiongone();
        fputs("accept() failed.\n", stdout);
        // One client resetting early must not stop the server for everyone.
        return gone ? 2 : 1;
    }
    // Without them the client is still served, only less well.
    netnodelay(cli);
    netoobinline(cli);

    char host[HOSTTEXTSIZE];
    char service[SERVICETEXTSIZE];
    if (getnameinfo((struct sockaddr*)&peer, peerlen, host, sizeof(host), service, sizeof(service),
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        fputs("getnameinfo() failed.\n", stdout);
        netclose(cli);
        return 1;
    }
    *pcli = cli;
    printf("Accepted connection from host %s and port %s.\n", host, service);
    return 0;
}

// A listener has nothing on its way to drain.
int releasetcpsrv(SOCKET srv)
{
    if (netshutdown(srv) != 0) fputs("shutdown() failed.\n", stdout);
    return closetcp(srv, 1);
}

int LaunchSingleCliTCPSrv(const char* port, clienthandler handler, void* user)
{
    SOCKET srv;
    if (inittcpsrv(&srv, "0.0.0.0", port, 1) != 0) return 1;

    struct endings e = {};
    for (;;) {
        SOCKET cli;
        int r = waitforcli(srv, &cli, LISTENERTIMEOUTMS, &e);
        if (r == 2) continue;
        if (r != 0) break;

        struct endsession handback = {};
        if (handler(cli, &e, &handback, user) != 0) fputs("Error while communicating with the client.\n", stdout);
        endingsadd(&e, &handback);
        if (stoprequested()) break;
    }
    // The endings first: on Windows the listener may hold the last library
    // reference, which the accepted clients' sockets need until they close.
    endingsfinish(&e, (stoprequested() ? stoptime() : monotonicms()) + STOPMS);
    releasetcpsrv(srv);
    return 1;
}
