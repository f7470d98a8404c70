// The client relay: one loop over non-blocking sockets. Every client byte
// goes to server 1 and then server 2, every server 1 byte back to the
// client; server 2's answers are read and thrown away. No send waits: what a
// peer has not taken stays pending for it, and only the direction that
// needs that peer waits.
#include <stdlib.h>
#include <string.h>

#include "Main.h"

// One direction of the live path: the chunk received from its source, held
// until its destination has taken all of it.
struct direction {
    char* chunk;
    int size;   // bytes received into chunk
    int taken;  // of them, taken by the destination
    int ended;  // the source's end of stream was read
    int passed; // that end was passed on to the destination
};

struct session {
    SOCKET cli;
    SOCKET s1;
    SOCKET s2;              // INVALID_SOCKET without server 2 or once it was dropped
    int s1connecting;
    int s2connecting;
    struct direction up;    // client to server 1
    struct direction down;  // server 1 to the client
    struct backlog mirror;  // what server 2 still lacks of the client's stream
    long long clisince;     // the last progress of each peer, or its connect's start
    long long s1since;
    long long s2since;
    long long quietsince;   // after the client's end: server 1's last sign of life
    int over;               // the live session has ended
    struct spyfile spy;
    struct endings* endings;  // earlier sessions ending beside this one
};

static int Pending(const struct direction* d) { return d->size - d->taken; }

// A peer that failed is closed at once; it takes no part in the ending.
static void FailClient(struct session* s)
{
    resettcp(s->cli, 0);
    s->cli = INVALID_SOCKET;
    s->over = 1;
}

static void FailServer1(struct session* s)
{
    resettcp(s->s1, 1);
    s->s1 = INVALID_SOCKET;
    s->s1connecting = 0;
    s->over = 1;
}

// Server 2 leaves the session, which goes on with server 1 alone. Reset
// unless it ended its side: either way it can tell its copy is cut.
static void DropServer2(struct session* s, int ended)
{
    fputs("Server 2 dropped.\n", stdout);
    if (ended) {
        closetcp(s->s2, 1);
    } else {
        resettcp(s->s2, 1);
    }
    s->s2 = INVALID_SOCKET;
    s->s2connecting = 0;
    backlogfree(&s->mirror);
}

// Server 2's copy of n bytes goes to its backlog, within BACKLOGMAX over all
// sessions: the oldest ending sessions' server 2s go first, this one last.
static void Backlog(struct session* s, const char* data, int n)
{
    while (backlogsize(&s->mirror) + endingsbacklog(s->endings) + (size_t)n > BACKLOGMAX &&
           endingsdropmirror(s->endings)) {
    }
    if (backlogsize(&s->mirror) + (size_t)n > BACKLOGMAX) {
        DropServer2(s, 0);
        return;
    }
    if (backlogsize(&s->mirror) == 0 && !s->s2connecting) s->s2since = monotonicms();
    if (backlogadd(&s->mirror, data, (size_t)n) != 0) DropServer2(s, 0);
}

// A chunk for server 2: sent at once while it keeps up, kept for it while not.
static void Mirror(struct session* s, const char* data, int n)
{
    if (s->s2 == INVALID_SOCKET) return;
    int sent = 0;
    if (!s->s2connecting && backlogsize(&s->mirror) == 0) {
        sent = sendsome(s->s2, data, n);
        if (sent < 0) {
            DropServer2(s, 0);
            return;
        }
    }
    if (sent < n) Backlog(s, data + sent, n - sent);
}

// Sends what the direction holds for `to`; once all of it is taken, the
// source's end follows. 0, or 1 when the send failed.
static int Forward(struct direction* d, SOCKET to, long long* since)
{
    if (Pending(d) > 0) {
        int n = sendsome(to, d->chunk + d->taken, Pending(d));
        if (n < 0) return 1;
        if (n > 0) *since = monotonicms();
        d->taken += n;
        if (Pending(d) > 0) return 0;
        d->size = d->taken = 0;
    }
    if (d->ended && !d->passed) {
        d->passed = 1;
        *since = monotonicms();
        if (endsending(to) != 0) return 1;
    }
    return 0;
}

// The client's next chunk: recorded, then to server 1, then to server 2.
static void FromClient(struct session* s)
{
    struct direction* up = &s->up;
    int n = recvsome(s->cli, up->chunk, CHUNKSIZE);
    if (n == RECV_NOTHING) return;
    if (n < 0) {
        FailClient(s);
        return;
    }
    if (n == 0) {
        up->ended = 1;
        s->quietsince = monotonicms();
        // Read-only has no answer to wait for.
        if (readonly) s->over = 1;
    } else {
        RecordChunk(&s->spy, up->chunk, n);
        up->size = n;
        up->taken = 0;
        s->s1since = monotonicms();
    }
    // Server 2 gets what was received even when server 1 fails on it.
    int failed = Forward(up, s->s1, &s->s1since);
    if (n > 0) Mirror(s, up->chunk, n);
    if (failed) FailServer1(s);
}

// What server 1 sent goes on to the client; once its end has followed, the
// live session is over.
static void ToClient(struct session* s)
{
    if (Forward(&s->down, s->cli, &s->clisince) != 0) {
        FailClient(s);
        return;
    }
    if (s->down.passed) s->over = 1;
}

// Server 1's next chunk, recorded and on its way to the client. Its end
// ends the live session once passed on.
static void FromServer1(struct session* s)
{
    struct direction* down = &s->down;
    int n = recvsome(s->s1, down->chunk, CHUNKSIZE);
    if (n == RECV_NOTHING) return;
    if (n < 0) {
        FailServer1(s);
        return;
    }
    s->quietsince = monotonicms();
    if (n == 0) {
        down->ended = 1;
    } else {
        RecordChunk(&s->spy, down->chunk, n);
        down->size = n;
        down->taken = 0;
        s->clisince = monotonicms();
    }
    ToClient(s);
}

// Server 1's connect has been decided; server 2's starts now, off the live path.
static void Server1Connected(struct session* s)
{
    if (connectedtcpcli(s->s1) != 0) {
        FailServer1(s);
        return;
    }
    s->s1connecting = 0;
    if (disablecli2) return;
    s->s2since = monotonicms();
    if (inittcpcli(&s->s2, cli2address, cli2port) != 0) {
        s->s2 = INVALID_SOCKET;
        fputs("Server 2 dropped.\n", stdout);
        return;
    }
    s->s2connecting = 1;
}

// Server 2: its connect, what it lacks, and its answers, thrown away. Its
// end or failure drops it.
static void ServeServer2(struct session* s, const struct waitset* set, int entry)
{
    if (s->s2connecting && waitready(set, entry, WANTWRITE)) {
        if (connectedtcpcli(s->s2) != 0) {
            DropServer2(s, 1);
            return;
        }
        s->s2connecting = 0;
        s->s2since = monotonicms();
    } else if (waitready(set, entry, WANTWRITE)) {
        int n = backlogsend(&s->mirror, s->s2);
        if (n < 0) {
            DropServer2(s, 0);
            return;
        }
        if (n > 0) s->s2since = monotonicms();
    }
    if (waitready(set, entry, WANTREAD)) {
        int r = discardsome(s->s2);
        if (r != 0) DropServer2(s, r > 0);
    }
}

// What each peer is waited for: readable where its direction has room,
// writable only where something is pending for it or its connect is under way.
static int ClientWants(const struct session* s)
{
    // A negative `timeout` reads nothing: the relay ends once connected.
    int room = timeout >= 0 && !s->s1connecting && !s->up.ended && Pending(&s->up) == 0;
    return (room ? WANTREAD : 0) | (Pending(&s->down) > 0 ? WANTWRITE : 0);
}

static int Server1Wants(const struct session* s)
{
    if (s->s1connecting) return WANTWRITE;
    int room = !readonly && !s->down.ended && Pending(&s->down) == 0;
    return (room ? WANTREAD : 0) | (Pending(&s->up) > 0 ? WANTWRITE : 0);
}

static int Server2Wants(const struct session* s)
{
    if (s->s2connecting) return WANTWRITE;
    return WANTREAD | (backlogsize(&s->mirror) > 0 ? WANTWRITE : 0);
}

// The bounds running now, each with the line its end prints: a connect or a
// pending send without progress, server 1's silence after the client's end.
enum { BOUNDCLIENT, BOUNDSERVER1, BOUNDSERVER2, BOUNDQUIET, BOUNDS };
static void Bounds(const struct session* s, long long at[BOUNDS])
{
    for (int i = 0; i < BOUNDS; i++) at[i] = -1;
    if (Pending(&s->down) > 0) at[BOUNDCLIENT] = s->clisince + PROGRESSMS;
    if (s->s1connecting || Pending(&s->up) > 0) at[BOUNDSERVER1] = s->s1since + PROGRESSMS;
    if (s->s2 != INVALID_SOCKET && (s->s2connecting || backlogsize(&s->mirror) > 0))
        at[BOUNDSERVER2] = s->s2since + PROGRESSMS;
    if (s->up.passed && !s->down.ended && Pending(&s->down) == 0) at[BOUNDQUIET] = s->quietsince + PROGRESSMS;
}

static void CheckBounds(struct session* s)
{
    long long at[BOUNDS];
    Bounds(s, at);
    long long now = monotonicms();
    if (at[BOUNDCLIENT] >= 0 && now >= at[BOUNDCLIENT]) {
        fputs("send() failed.\n", stdout);
        FailClient(s);
    }
    if (at[BOUNDSERVER1] >= 0 && now >= at[BOUNDSERVER1]) {
        fputs(s->s1connecting ? "connect() failed.\n" : "send() failed.\n", stdout);
        FailServer1(s);
    }
    if (at[BOUNDSERVER2] >= 0 && now >= at[BOUNDSERVER2]) {
        fputs(s->s2connecting ? "connect() failed.\n" : "send() failed.\n", stdout);
        DropServer2(s, 0);
    }
    // Server 1 has nothing more to say.
    if (at[BOUNDQUIET] >= 0 && now >= at[BOUNDQUIET]) s->over = 1;
}

// The wait's deadline: the nearest bound, the endings', and a positive
// `timeout`, which bounds each wait and nothing else.
static long long Deadline(const struct session* s, long long endings)
{
    long long at[BOUNDS];
    Bounds(s, at);
    long long nearest = endings;
    for (int i = 0; i < BOUNDS; i++) {
        if (at[i] >= 0 && (nearest < 0 || at[i] < nearest)) nearest = at[i];
    }
    if (timeout > 0) {
        long long bound = monotonicms() + timeout;
        if (nearest < 0 || bound < nearest) nearest = bound;
    }
    return nearest;
}

// A negative `timeout` ends the relay once the connects are done.
static int Connected(const struct session* s) { return !s->s1connecting && !s->s2connecting; }

static void Relay(struct session* s)
{
    while (!s->over && !(timeout < 0 && Connected(s))) {
        struct waitset set;
        waitclear(&set);
        int cli = waitadd(&set, s->cli, ClientWants(s));
        int s1 = waitadd(&set, s->s1, Server1Wants(s));
        int s2 = waitadd(&set, s->s2, s->s2 != INVALID_SOCKET ? Server2Wants(s) : 0);
        long long endings = endingswait(s->endings, &set);
        logwait(&set);

        // A stop ends all reading at once; the ending sends what is pending.
        if (waitrun(&set, Deadline(s, endings), 1) < 0) return;
        endingsserve(s->endings, &set);
        logserve(&set);

        // Server 1's connect, then the client's chunk, then server 1's.
        if (s->s1connecting && waitready(&set, s1, WANTWRITE)) {
            Server1Connected(s);
        } else if (waitready(&set, s1, WANTWRITE) && Forward(&s->up, s->s1, &s->s1since) != 0) {
            FailServer1(s);
        }
        if (s->over) return;
        if (waitready(&set, cli, WANTREAD)) FromClient(s);
        if (s->over) return;
        if (waitready(&set, cli, WANTWRITE)) ToClient(s);
        if (s->over) return;
        if (waitready(&set, s1, WANTREAD)) FromServer1(s);
        if (s->over) return;
        if (s->s2 != INVALID_SOCKET) ServeServer2(s, &set, s2);
        CheckBounds(s);
    }
}

// One connection's part of the ending: what it still lacks of its
// direction's chunk. Its bound counts from its last progress while it lacks
// bytes or has had our end, and starts now otherwise.
static struct endconn Handed(SOCKET sock, int reference, const struct direction* to, int peerended, long long since)
{
    struct endconn c = {};
    c.sock = sock;
    c.holdsreference = reference;
    c.sendended = to->passed;
    c.peerended = peerended;
    c.since = Pending(to) > 0 || to->passed ? since : monotonicms();
    if (sock != INVALID_SOCKET && Pending(to) > 0 && backlogadd(&c.pending, to->chunk + to->taken, (size_t)Pending(to)) != 0) {
        resettcp(sock, reference);
        c.sock = INVALID_SOCKET;
    }
    return c;
}

// The session's connections go to the server loop, which ends them beside
// the next session; what server 2 lacks goes with it. A connect still under
// way has nothing to finish.
static void HandBack(struct session* s, struct endsession* handback)
{
    if (s->s1connecting) {
        resettcp(s->s1, 1);
        s->s1 = INVALID_SOCKET;
    }
    handback->count = 0;
    handback->conns[handback->count++] = Handed(s->cli, 0, &s->down, s->up.ended, s->clisince);
    handback->conns[handback->count++] = Handed(s->s1, 1, &s->up, s->down.ended, s->s1since);
    if (s->s2 != INVALID_SOCKET) {
        struct endconn c = {};
        c.sock = s->s2;
        c.holdsreference = 1;
        c.mirror = 1;
        c.connecting = s->s2connecting;
        c.pending = s->mirror;
        c.since = s->s2connecting || backlogsize(&s->mirror) ? s->s2since : monotonicms();
        handback->conns[handback->count++] = c;
        memset(&s->mirror, 0, sizeof(s->mirror));
    }
}

int handlecli(SOCKET cli, struct endings* e, struct endsession* handback, void* user)
{
    (void)user;

    struct session s = {};
    s.cli = cli;
    s.s1 = s.s2 = INVALID_SOCKET;
    s.endings = e;
    handback->count = 1;
    handback->conns[0] = endconn{};
    handback->conns[0].sock = cli;
    handback->conns[0].since = monotonicms();

    if (OpenSpyFile(&s.spy) != 0) return 1;
    if (inittcpcli(&s.s1, cli1address, cli1port) != 0) {
        CloseSpyFile(&s.spy);
        return 1;
    }
    s.s1connecting = 1;
    s.s1since = monotonicms();
    s.up.chunk = (char*)malloc(CHUNKSIZE);
    s.down.chunk = (char*)malloc(CHUNKSIZE);
    if (s.up.chunk == NULL || s.down.chunk == NULL) {
        fputs("malloc() failed.\n", stdout);
        s.over = 1;
    }

    Relay(&s);
    CloseSpyFile(&s.spy);
    HandBack(&s, handback);
    free(s.up.chunk);
    free(s.down.chunk);
    return 1;
}
