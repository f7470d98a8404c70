// The listening side and the server loop: one wait over the listener, the
// log and every session, live or ending.
#include <stdio.h>

#include "endpoint.h"

enum { LISTENERTIMEOUTMS = 10000, HOSTTEXTSIZE = 1025, SERVICETEXTSIZE = 32 };

int inittcpsrv(SOCKET* psock, const char* address, const char* port, int backlog)
{
    if (openstreamsocket(psock) != 0) return 1;

    if (netsetportuse(*psock) != 0) {
        logline("setsockopt() failed.\n");
        abandonsocket(*psock);
        return 1;
    }

    struct sockaddr_in endpoint;
    makeendpoint(&endpoint, address, port);
    if (bind(*psock, (struct sockaddr*)&endpoint, sizeof(endpoint)) != 0) {
        logline("bind() failed.\n");
        abandonsocket(*psock);
        return 1;
    }
    if (listen(*psock, backlog) != 0) {
        logline("listen() failed.\n");
        abandonsocket(*psock);
        return 1;
    }
    return 0;
}

int acceptcli(SOCKET srv, SOCKET* pcli)
{
    *pcli = INVALID_SOCKET;
    struct sockaddr_storage peer;
    socklen_t peerlen = sizeof(peer);
    SOCKET cli = netaccept(srv, (struct sockaddr*)&peer, &peerlen);
    if (cli == INVALID_SOCKET) {
        // Read before the line is printed, which may change it.
        int gone = neterr_connectiongone();
        logline("accept() failed.\n");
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
        logline("getnameinfo() failed.\n");
        netclose(cli);
        return 1;
    }
    *pcli = cli;
    logprintf("Accepted connection from host %s and port %s.\n", host, service);
    return 0;
}

// A listener has nothing on its way to drain.
int releasetcpsrv(SOCKET srv)
{
    if (netshutdown(srv) != 0) logline("shutdown() failed.\n");
    return closetcp(srv, 1);
}

// The server: the live session, the sessions ending beside it (the oldest
// first), and when the loop must be done by once it no longer accepts.
struct server {
    const struct clienthandler* handler;
    void* live;
    void* endings[ENDINGSMAX];
    int count;
    long long idlesince;  // since when no session is live, for the idle line
    long long closeby;    // once the listener is done with: the endings' deadline, -1 before
};

// The one server of the process, for the budget of server 2's copies.
static struct server* running;

int budgetroom(size_t more)
{
    for (int i = 0; running != NULL && i < running->count; i++) {
        if (backlogtotal() + more <= BACKLOGMAX) break;
        running->handler->cutmirror(running->endings[i]);
    }
    return backlogtotal() + more <= BACKLOGMAX;
}

static void Remove(struct server* sv, int i)
{
    sv->handler->release(sv->endings[i]);
    for (int j = i + 1; j < sv->count; j++) sv->endings[j - 1] = sv->endings[j];
    sv->count--;
}

// A session whose live part is over ends in the background; one more than
// ENDINGSMAX releases the oldest.
static void Ended(struct server* sv, void* session, int state)
{
    if (state == SESSIONDONE) {
        sv->handler->release(session);
        return;
    }
    if (sv->count == ENDINGSMAX) Remove(sv, 0);
    sv->endings[sv->count++] = session;
}

// The relay has no orderly end: every live part ends with the error line.
static void Serve(struct server* sv, const struct waitset* set)
{
    if (sv->live != NULL) {
        int state = sv->handler->serve(sv->live, set);
        if (state != SESSIONLIVE) {
            logline("Error while communicating with the client.\n");
            Ended(sv, sv->live, state);
            sv->live = NULL;
            sv->idlesince = monotonicms();
        }
    }
    for (int i = 0; i < sv->count;) {
        if (sv->handler->serve(sv->endings[i], set) == SESSIONDONE) {
            Remove(sv, i);
        } else {
            i++;
        }
    }
}

static void Start(struct server* sv, SOCKET cli)
{
    sv->live = sv->handler->start(cli, sv->handler->user);
    if (sv->live == NULL) {
        logline("Error while communicating with the client.\n");
        sv->idlesince = monotonicms();
        return;
    }
    Serve(sv, NULL);
}

// A stop or a failed listener: no more clients, and every session ends by
// the deadline.
static void Close(struct server* sv, long long deadline)
{
    if (sv->closeby >= 0) return;
    sv->closeby = deadline;
    if (sv->live != NULL) sv->handler->stop(sv->live);
    for (int i = 0; i < sv->count; i++) sv->handler->stop(sv->endings[i]);
    Serve(sv, NULL);
}

static long long Nearest(long long a, long long b) { return a < 0 || (b >= 0 && b < a) ? b : a; }

// Adds every socket waited for: the nearest deadline.
static long long Wait(struct server* sv, SOCKET srv, struct waitset* set, int* listener)
{
    waitclear(set);
    logwait(set);
    long long nearest = sv->closeby;
    *listener = -1;
    if (sv->live != NULL) {
        nearest = Nearest(nearest, sv->handler->wait(sv->live, set));
    } else if (sv->closeby < 0) {
        *listener = waitadd(set, srv, WANTREAD);
        nearest = Nearest(nearest, sv->idlesince + LISTENERTIMEOUTMS);
    }
    for (int i = 0; i < sv->count; i++) nearest = Nearest(nearest, sv->handler->wait(sv->endings[i], set));
    return nearest;
}

// What the listener found: a client, nothing, or a failure that ends the loop.
static void Listen(struct server* sv, SOCKET srv, const struct waitset* set, int listener)
{
    if (waitready(set, listener, WANTREAD)) {
        SOCKET cli;
        int r = acceptcli(srv, &cli);
        if (r == 0) Start(sv, cli);
        if (r == 1) Close(sv, monotonicms() + STOPMS);
    } else if (sv->live == NULL && sv->closeby < 0 && monotonicms() >= sv->idlesince + LISTENERTIMEOUTMS) {
        logline("select() timed out.\n");
        sv->idlesince = monotonicms();
    }
}

// One loop, one wait: the listener while no session is live, the log, and
// every session's connections. It ends once the listener failed or a stop
// came and every session has ended or the deadline passed.
int LaunchSingleCliTCPSrv(const char* port, const struct clienthandler* handler)
{
    SOCKET srv;
    if (inittcpsrv(&srv, "0.0.0.0", port, 1) != 0) return 1;

    struct server sv = {};
    sv.handler = handler;
    sv.idlesince = monotonicms();
    sv.closeby = -1;
    running = &sv;
    for (;;) {
        if (stoprequested()) Close(&sv, stoptime() + STOPMS);
        if (sv.closeby >= 0 && (sv.live == NULL && sv.count == 0)) break;
        if (sv.closeby >= 0 && monotonicms() >= sv.closeby) break;

        struct waitset set;
        int listener;
        long long deadline = Wait(&sv, srv, &set, &listener);
        // A stop ends the wait at once; once closing, only the deadline does.
        if (waitrun(&set, deadline, sv.closeby < 0) < 0) {
            if (stoprequested()) continue;
            logline("select() failed.\n");
            Close(&sv, monotonicms() + STOPMS);
            continue;
        }
        logserve(&set);
        Serve(&sv, &set);
        Listen(&sv, srv, &set, listener);
    }
    // The sessions first: on Windows the listener may hold the last library
    // reference, which the accepted clients' sockets need until they close.
    if (sv.live != NULL) handler->release(sv.live);
    while (sv.count > 0) Remove(&sv, 0);
    running = NULL;
    releasetcpsrv(srv);
    return 1;
}
