// The server loop: one wait over the listener, the log and every session,
// live or ending. Only the sessions that the wait, a timer or the budget
// found work for are served in a turn, so an idle session costs nothing when
// another wakes.
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "endpoint.h"

enum { LISTENERTIMEOUTMS = 10000 };
// Clients taken a turn at most: a burst waits a turn for each batch, not for
// each client, and the live sessions are still served between batches.
enum { ACCEPTBATCH = 16 };

// A connection of ours to our own listener has a twin there, waiting to be
// accepted: it is known by our side's address and port, for a few seconds of
// accepting (while none is accepted, it waits in the queue), the newest kept.
enum { TWINSKEPT = 16, TWINMS = 5000 };
struct twin {
    struct sockaddr_in from;
    long long until;  // monotonicms, 0 once accepted, LLONG_MAX while none is
};

// A session as the server keeps it.
struct slot {
    void* session;
    char name[CLIENTNAMESIZE];  // its client's, which its lines start with where several are live
    int live;                   // it relays, and counts against the sessions live at once
    int touched;                // it is in this turn's list, or being served: it is served once
    int descriptors;            // what it holds or may still open, as last counted
    struct slot* prev;          // in its list: the live, or the endings oldest first
    struct slot* next;
    struct slot* nexttouched;   // in this turn's list of sessions to serve, in the wait's order
};

struct list {
    struct slot* head;
    struct slot* tail;
    int count;
};

struct server {
    const struct clienthandler* handler;
    int maxlive;
    int named;              // each session's lines start with its name
    SOCKET srv;
    struct watch listener;
    struct list live;
    struct list endings;
    struct slot* touched;   // the sessions to serve this turn, the first found first
    struct slot* lasttouched;
    long descriptors;       // what the sessions hold or may still open, together
    long baseline;          // what the process holds beside them
    int paused;             // no descriptors for one more session: accepting waits for a session to end
    long long idlesince;    // since when no session is live, for the idle line
    long long closeby;      // once the listener is done with: the sessions' deadline, -1 before
    unsigned short port;    // the listener's, in network order
    struct twin twins[TWINSKEPT];
};

// The one server of the process, for the budget of server 2's copies.
static struct server* running;

static void Push(struct list* l, struct slot* t)
{
    t->prev = l->tail;
    t->next = NULL;
    if (l->tail != NULL) {
        l->tail->next = t;
    } else {
        l->head = t;
    }
    l->tail = t;
    l->count++;
}

static void Unlink(struct list* l, struct slot* t)
{
    if (t->prev != NULL) {
        t->prev->next = t->next;
    } else {
        l->head = t->next;
    }
    if (t->next != NULL) {
        t->next->prev = t->prev;
    } else {
        l->tail = t->prev;
    }
    l->count--;
}

// In the order found: served last-found-first, the sessions found first in a
// busy turn would wait longest, which shows in the slowest round trips.
static void Touch(struct server* sv, struct slot* t)
{
    if (t->touched) return;
    t->touched = 1;
    t->nexttouched = NULL;
    if (sv->touched == NULL) {
        sv->touched = t;
    } else {
        sv->lasttouched->nexttouched = t;
    }
    sv->lasttouched = t;
}

// Lines printed meanwhile are the session's.
static const char* Speak(const struct server* sv, const struct slot* t)
{
    return logsession(sv->named ? t->name : NULL);
}

// Its connections' watches and timers, and its count of descriptors.
static void Rewatch(struct server* sv, struct slot* t)
{
    sv->handler->watch(t->session, t);
    int descriptors = sv->handler->descriptors(t->session);
    sv->descriptors += descriptors - t->descriptors;
    t->descriptors = descriptors;
}

// A session that ends gives back what it held, and a paused listener may
// accept again.
static void Release(struct server* sv, struct slot* t)
{
    const char* before = Speak(sv, t);
    Unlink(t->live ? &sv->live : &sv->endings, t);
    sv->descriptors -= t->descriptors;
    sv->handler->release(t->session);
    free(t);
    sv->paused = 0;
    logsession(before);
}

// The relay has no orderly end: every live part ends with the error line,
// and the session goes on ending in the background.
static void Serve(struct server* sv, struct slot* t)
{
    const char* before = Speak(sv, t);
    // What its serve changes of it, as a copy the budget cut, is settled below.
    t->touched = 1;
    int state = sv->handler->serve(t->session);
    t->touched = 0;
    if (t->live && state != SESSIONLIVE) {
        logline("Error while communicating with the client.\n");
        Unlink(&sv->live, t);
        t->live = 0;
        Push(&sv->endings, t);
        sv->paused = 0;
        if (sv->live.count == 0) sv->idlesince = monotonicms();
    }
    if (state == SESSIONDONE) {
        Release(sv, t);
    } else {
        Rewatch(sv, t);
    }
    logsession(before);
}

static void ServeTouched(struct server* sv)
{
    while (sv->touched != NULL) {
        struct slot* t = sv->touched;
        sv->touched = t->nexttouched;
        Serve(sv, t);
    }
}

// The session furthest behind whose copy holds memory: an ending one, the
// oldest first, before any live one.
static struct slot* Furthest(const struct server* sv)
{
    for (struct slot* t = sv->endings.head; t != NULL; t = t->next) {
        if (sv->handler->behind(t->session) > 0) return t;
    }
    struct slot* furthest = NULL;
    size_t most = 0;
    for (struct slot* t = sv->live.head; t != NULL; t = t->next) {
        size_t behind = sv->handler->behind(t->session);
        if (behind > most) {
            most = behind;
            furthest = t;
        }
    }
    return furthest;
}

// Called from a session's serve: a session whose copy is cut is served
// again in this turn, so that it is settled, or released once nothing of it is
// left open; the one being served is settled when its serve returns.
int budgetroom(size_t more)
{
    while (running != NULL && backlogtotal() + more > BACKLOGMAX) {
        struct slot* t = Furthest(running);
        if (t == NULL) break;
        const char* before = Speak(running, t);
        if (running->handler->cutmirror(t->session)) Touch(running, t);
        logsession(before);
    }
    return backlogtotal() + more <= BACKLOGMAX;
}

int descriptorroom(int more)
{
    long limit = netdescriptorlimit();
    if (running == NULL || limit < 0) return 1;
    long need = running->handler->descriptors(NULL);
    return running->baseline + running->descriptors + need + more <= limit;
}

// Every address of 127/8 is this machine's, and so is the address a
// connection to any other of its addresses comes from.
static int ThisMachine(const struct sockaddr_in* peer, const struct sockaddr_in* local)
{
    return (ntohl(peer->sin_addr.s_addr) >> 24) == 127 || peer->sin_addr.s_addr == local->sin_addr.s_addr;
}

// The oldest twin kept gives way to the new one.
static void KeepTwin(struct server* sv, const struct sockaddr_in* from)
{
    struct twin* oldest = &sv->twins[0];
    for (struct twin& t : sv->twins) {
        if (t.until < oldest->until) oldest = &t;
    }
    oldest->from = *from;
    oldest->until = monotonicms() + TWINMS;
}

// Our side's address is the one connected to, or 127.0.0.1 for 0.0.0.0,
// where the system does not tell it before the connect is made.
void connectstarted(SOCKET sock, const struct sockaddr_in* to)
{
    if (running == NULL || to->sin_port != running->port) return;
    struct sockaddr_in local;
    socklen_t locallen = sizeof(local);
    if (getsockname(sock, (struct sockaddr*)&local, &locallen) != 0) return;
    if (local.sin_addr.s_addr == htonl(INADDR_ANY)) {
        local.sin_addr.s_addr = to->sin_addr.s_addr != htonl(INADDR_ANY) ? to->sin_addr.s_addr : htonl(INADDR_LOOPBACK);
    }
    KeepTwin(running, &local);
}

int connectedtoself(SOCKET sock)
{
    struct sockaddr_in peer, local;
    socklen_t peerlen = sizeof(peer), locallen = sizeof(local);
    if (running == NULL || getpeername(sock, (struct sockaddr*)&peer, &peerlen) != 0) return 0;
    if (peer.sin_family != AF_INET || peer.sin_port != running->port) return 0;
    return getsockname(sock, (struct sockaddr*)&local, &locallen) == 0 && ThisMachine(&peer, &local);
}

int owntwin(const struct sockaddr_in* peer)
{
    if (running == NULL) return 0;
    long long now = monotonicms();
    for (struct twin& t : running->twins) {
        if (t.until > now && (peer == NULL || (t.from.sin_addr.s_addr == peer->sin_addr.s_addr &&
                                               t.from.sin_port == peer->sin_port))) {
            t.until = 0;
            return 1;
        }
    }
    return 0;
}

// While no client is accepted a twin waits in the queue: its few seconds
// start once clients are accepted again.
static void HoldTwins(struct server* sv, int accepting)
{
    long long now = monotonicms();
    for (struct twin& t : sv->twins) {
        if (t.until <= now) continue;
        if (!accepting) {
            t.until = LLONG_MAX;
        } else if (t.until == LLONG_MAX) {
            t.until = now + TWINMS;
        }
    }
}

static void Pause(struct server* sv)
{
    if (sv->paused) return;
    sv->paused = 1;
    logline("Out of descriptors; no client accepted until a session ends.\n");
}

// Whether one more session's descriptors are free under the limit in force now.
static int Fits(const struct server* sv)
{
    long limit = netdescriptorlimit();
    return limit < 0 || sv->baseline + sv->descriptors + sv->handler->descriptors(NULL) <= limit;
}

// Whether they can be had, once the oldest endings gave way where needed.
static int Room(struct server* sv)
{
    while (!Fits(sv) && sv->endings.head != NULL) Release(sv, sv->endings.head);
    return Fits(sv);
}

static void Start(struct server* sv, SOCKET cli, const char* name)
{
    struct slot* t = (struct slot*)calloc(1, sizeof(*t));
    if (t == NULL) {
        logline("malloc() failed.\n");
        closetcp(cli, 0);
        return;
    }
    snprintf(t->name, sizeof(t->name), "%s", name);
    const char* before = Speak(sv, t);
    t->session = sv->handler->start(cli, sv->handler->user);
    if (t->session == NULL) {
        logline("Error while communicating with the client.\n");
        free(t);
        if (sv->live.count == 0) sv->idlesince = monotonicms();
    } else {
        t->live = 1;
        Push(&sv->live, t);
        // Served with whatever its serve touched.
        Touch(sv, t);
        ServeTouched(sv);
    }
    logsession(before);
}

static void Close(struct server* sv, long long deadline);

// One client, when one more session's descriptors can be had: whether one
// was taken.
static int Accept(struct server* sv)
{
    if (!Room(sv)) {
        Pause(sv);
        return 0;
    }
    // Only a shortage that this accept or its session meets counts: one
    // met earlier may have passed since.
    netoutofdescriptors();
    SOCKET cli;
    char name[CLIENTNAMESIZE];
    int r = acceptcli(sv->srv, &cli, name);
    if (r == 0) Start(sv, cli, name);
    if (r == 1) Close(sv, monotonicms() + STOPMS);
    if (r == 3 || netoutofdescriptors()) Pause(sv);
    return r == 0;
}

// A stop or a failed listener: no more clients, and every session ends by
// the deadline.
static void Close(struct server* sv, long long deadline)
{
    if (sv->closeby >= 0) return;
    sv->closeby = deadline;
    struct list* lists[] = {&sv->live, &sv->endings};
    for (struct list* l : lists) {
        for (struct slot* t = l->head; t != NULL; t = t->next) {
            const char* before = Speak(sv, t);
            sv->handler->stop(t->session);
            logsession(before);
            Touch(sv, t);
        }
    }
    ServeTouched(sv);
}

static long long Nearest(long long a, long long b) { return a < 0 || (b >= 0 && b < a) ? b : a; }

static int Accepting(const struct server* sv)
{
    return sv->closeby < 0 && !sv->paused && sv->live.count < sv->maxlive;
}

// The client the wait found, then more while their descriptors are free
// without ending anything early: nobody may be waiting.
static void AcceptSome(struct server* sv)
{
    for (int i = 0; i < ACCEPTBATCH && Accepting(sv) && (i == 0 || Fits(sv)); i++) {
        if (!Accept(sv)) return;
    }
}

// The idle line every 10 s while no session is live; with nothing left that
// could end, a paused listener looks at the descriptors again then.
static void Idle(struct server* sv)
{
    if (sv->live.count > 0 || sv->closeby >= 0 || monotonicms() < sv->idlesince + LISTENERTIMEOUTMS) return;
    logline("select() timed out.\n");
    sv->idlesince = monotonicms();
    if (sv->endings.count == 0) sv->paused = 0;
}

// One turn: the wait, then the log, the sessions it found or whose timers
// came, and a client.
static void Turn(struct server* sv)
{
    logwait();
    int accepting = Accepting(sv);
    HoldTwins(sv, accepting);
    waitfor(&sv->listener, sv->srv, accepting ? WANTREAD : 0, sv);
    long long deadline = Nearest(timernext(), sv->closeby);
    if (sv->live.count == 0 && sv->closeby < 0) deadline = Nearest(deadline, sv->idlesince + LISTENERTIMEOUTMS);

    struct watch* ready[WAITREADYMAX];
    // A stop ends the wait at once; once closing, only the deadline does.
    int n = waitrun(ready, WAITREADYMAX, deadline, sv->closeby < 0);
    if (n < 0) {
        if (stoprequested()) return;
        logline("select() failed.\n");
        Close(sv, monotonicms() + STOPMS);
        return;
    }
    int client = 0;
    for (int i = 0; i < n; i++) {
        if (ready[i]->owner == NULL) {
            logserve();
        } else if (ready[i]->owner == sv) {
            client = 1;
        } else {
            Touch(sv, (struct slot*)ready[i]->owner);
        }
    }
    long long now = monotonicms();
    for (void* owner = timerdue(now); owner != NULL; owner = timerdue(now)) Touch(sv, (struct slot*)owner);
    ServeTouched(sv);
    if (client) AcceptSome(sv);
    Idle(sv);
}

// It ends once the listener failed or a stop came and every session has
// ended or the deadline passed.
int LaunchSingleCliTCPSrv(const char* port, const struct clienthandler* handler, int maxlive)
{
    netraiselimit();
    struct server sv = {};
    sv.maxlive = maxlive > 1 ? maxlive : 1;
    sv.named = sv.maxlive > 1;
    if (inittcpsrv(&sv.srv, "0.0.0.0", port, sv.maxlive > 1 ? SOMAXCONN : 1) != 0) return 1;

    struct sockaddr_in bound;
    socklen_t boundlen = sizeof(bound);
    if (getsockname(sv.srv, (struct sockaddr*)&bound, &boundlen) == 0) sv.port = bound.sin_port;
    sv.handler = handler;
    sv.idlesince = monotonicms();
    sv.closeby = -1;
    watchinit(&sv.listener);
    // What is open now, the wait and standard output's own descriptor
    // included, is the process's own.
    waitfor(&sv.listener, sv.srv, WANTREAD, &sv);
    netlogwaitable();
    sv.baseline = netdescriptorsopen();
    running = &sv;
    for (;;) {
        if (stoprequested()) Close(&sv, stoptime() + STOPMS);
        if (sv.closeby >= 0 && sv.live.count == 0 && sv.endings.count == 0) break;
        if (sv.closeby >= 0 && monotonicms() >= sv.closeby) break;
        Turn(&sv);
    }
    // The sessions first: on Windows the listener may hold the last library
    // reference, which the accepted clients' sockets need until they close.
    while (sv.live.head != NULL) Release(&sv, sv.live.head);
    while (sv.endings.head != NULL) Release(&sv, sv.endings.head);
    running = NULL;
    waitdrop(&sv.listener);
    releasetcpsrv(sv.srv);
    return 1;
}
