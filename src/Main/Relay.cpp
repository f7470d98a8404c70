// The client relay: a session is a step over its three connections. While
// live, every client byte goes to server 1 and then server 2, every server 1
// byte back to the client, and server 2's answers are thrown away. Once it
// no longer relays it is ending: each connection gets what it lacks and our
// end, and what it still sends is thrown away until it ends too.
//
// Invariants: a direction is read only while its destinations hold none of
// its last batch, in a chunk or in a pipe (server 2 keeps its own copy in
// its pipe, then its queue), so a stream goes on in the order it came; a
// connection is waited for writing only while its connect is under way or
// it lacks bytes (server 2 once its hold is over); our end of stream
// follows the source's end only once everything before it was taken (to
// server 2 once it has caught up); and every connection's bound counts
// from what its peer last took, or said when it is waited for to speak.
#include <stdlib.h>
#include <string.h>

#include "Main.h"

struct session {
    struct conn cli;
    struct conn s1;
    struct conn s2;   // closed without server 2, or once it was dropped
    char* up;         // the chunk from the client, from its read until server 1 has taken it
    char* down;       // the chunk from server 1, from its read until the client has taken it
    int upended;      // the client's end of stream was read
    int downended;    // server 1's was
    int live;         // it relays; an ending session only finishes its connections
    int mirrorgone;   // server 2 left having lost nothing yet: the client's next bytes are lost to it
    int splicerefused;  // a splice was refused: every byte is copied
    int upbulk;       // the client's last batch was large: the next goes through pipes
    int downbulk;     // server 1's was
    int stopping;     // a stop came: server 2 gets our end as soon as its copy is sent
    long long holdend;    // server 2's copies wait to go out together until then, 0 while none waits
    long long copyended;  // when what server 2 copies ended, 0 before
    struct spyfile spy;
};

static int Open(const struct conn* c) { return c->sock != INVALID_SOCKET; }

// Server 2 leaves the session, which goes on without it; the line says that
// bytes of its copy are lost: those given up here, or those it lacks.
static void DropServer2(struct session* s, int lost)
{
    if (!Open(&s->s2)) return;
    lost = lost || connlost(&s->s2);
    if (lost) logline("Server 2 dropped.\n");
    s->mirrorgone = !lost && s->live && !s->upended;
    connclose(&s->s2, lost);
}

// The client or server 1 failed: the live part is over, and the others get
// what is on its way to them and then a reset, so that no cut stream looks whole.
static void FailSession(struct session* s, struct conn* c)
{
    connclose(c, 1);
    if (!s->live) return;
    s->live = 0;
    struct conn* others[] = {&s->cli, &s->s1, &s->s2};
    for (struct conn* o : others) {
        if (Open(o)) connfail(o);
    }
}

// Server 2's copies wait up to HOLDMS to go out together, or until
// HOLDBYTES wait, so that a request-response load wakes it per batch, not
// per request; nobody waits for its answers. Through 1,000 redis-benchmark
// connections a session sends a request in about 12 ms: a hold of 10 ms
// gathered one, and the rate with server 2 on was 0.5 of off; 50 ms made
// it 0.8 (0.95 at 100 connections), 100 ms no more. Holds ending on one
// beat for all sessions made it worse: a thousand sends in one turn.
enum { HOLDMS = 50, HOLDBYTES = 8 * 1024 };

static int Holding(const struct session* s) { return s->holdend > 0; }

// Whether a copy of n bytes to a server 2 that lacks nothing waits: a small
// one starts a hold. One that ended its side gets each at once, as it may be
// gone: where a reset reads as an end, only a later send shows it.
static int Hold(struct session* s, int n)
{
    if (n >= HOLDBYTES || s->s2.ended) return 0;
    s->holdend = monotonicms() + HOLDMS;
    return 1;
}

// The hold is over: what it held goes out now, as far as server 2 takes it.
static void SendHeld(struct session* s)
{
    struct conn* c = &s->s2;
    s->holdend = 0;
    if (!Open(c)) return;
    size_t before;
    do {
        before = backlogsize(&c->queue);
        if (connsend(c) != 0) {
            DropServer2(s, 1);
            return;
        }
    } while (backlogsize(&c->queue) > 0 && backlogsize(&c->queue) < before);
}

static int SourceEnded(const struct session* s, const struct conn* c);

// Held copies go out once their time is up, enough wait, or no more will
// come: our end and a stop's reset go after them.
static void EndHold(struct session* s)
{
    if (!Holding(s)) return;
    if (monotonicms() < s->holdend && backlogsize(&s->s2.queue) < HOLDBYTES && !SourceEnded(s, &s->s2)) return;
    SendHeld(s);
}

// Server 2's copy of n bytes: sent at once while it keeps up, or held a
// moment as above; held for it while it lags, within the budget of all copies.
static void Mirror(struct session* s, const char* data, int n)
{
    struct conn* c = &s->s2;
    if (s->mirrorgone) {
        logline("Server 2 dropped.\n");
        s->mirrorgone = 0;
    }
    if (!Open(c)) return;
    int sent = 0;
    if (!c->connecting && !connlacks(c) && !Hold(s, n)) {
        sent = connsendfrom(c, data, n);
        if (sent < 0) {
            DropServer2(s, 1);
            return;
        }
    }
    size_t rest = (size_t)(n - sent);
    if (rest == 0) return;
    // The budget may cut this very copy, as the one furthest behind.
    int room = budgetroom(backlogneed(&c->queue, rest));
    if (!Open(c)) return;
    if (!room || backlogadd(&c->queue, data + sent, rest) != 0) {
        DropServer2(s, 1);
        return;
    }
    EndHold(s);
}

// A batch this large is followed by pipes: a pipe made and closed for each
// batch costs five system calls, more than small batches gain.
enum { BULKMIN = 64 * 1024 };

// Whether bytes may move through pipes: nothing records them, and no
// splice of this session was refused.
static int Piped(const struct session* s) { return s->spy.file == NULL && !s->splicerefused; }

// The descriptors of the pipes the session holds, counted already or not.
static int PipeDescriptors(const struct session* s)
{
    return connpipedescriptors(&s->cli) + connpipedescriptors(&s->s1) + connpipedescriptors(&s->s2);
}

// Pipes for the batch from source to dest, and for mirror when it takes
// one: whether all could be had.
static int TakePipes(struct session* s, struct conn* dest, struct conn* mirror)
{
    if (conntakepipe(dest, PipeDescriptors(s)) != 0) return 0;
    return mirror == NULL || conntakepipe(mirror, PipeDescriptors(s)) == 0;
}

// The rest of a batch that server 2's pipe could not take: server 1's copy
// comes out of its pipe into the chunk, and server 2's rest goes behind
// what its pipe holds. Server 1 gets its batch whole in any case, from the
// chunk and then its pipe; server 2 lacks what stays there.
static void CopyBatch(struct session* s, int n, int teed)
{
    if (s->up == NULL) s->up = chunktake();
    int got = s->up != NULL ? connpiperead(&s->s1, s->up, n) : 0;
    s->s1.out = s->up;
    s->s1.outsize = got;
    if (got < n) {
        DropServer2(s, 1);
    } else {
        Mirror(s, s->up + teed, got - teed);
    }
}

// The client's next batch through pipes, teed into server 2's while it keeps
// up: whether it was served, or is left to a receive (nothing moved: the
// urgent mark, the end, or pipes that could not be had).
static int SpliceFromClient(struct session* s)
{
    struct conn* m = &s->s2;
    int mirror = Open(m);
    int max = PIPESIZE;
    if (!s->upbulk || s->mirrorgone) return 0;
    if (mirror) {
        // Server 2 behind by more than a batch is fed from memory until it catches up.
        if (m->connecting || backlogsize(&m->queue) > 0) return 0;
        max = PIPESIZE - m->piped;
        if (max > CHUNKSIZE) max = CHUNKSIZE;
        if (max < CHUNKSIZE / 4) return 0;
    }
    if (!TakePipes(s, &s->s1, mirror ? m : NULL)) return 0;
    int n = connsplicefrom(&s->s1, s->cli.sock, max);
    if (n == RECV_REFUSED) s->splicerefused = 1;
    if (n == -1) FailSession(s, &s->cli);
    if (n <= 0) return n == -1;
    s->upbulk = n >= BULKMIN;
    if (mirror) {
        // A copy in server 2's pipe counts against the budget as one in memory.
        int teed = budgetroom((size_t)n) && Open(m) ? conntee(&s->s1, m, n) : 0;
        if (teed == RECV_REFUSED) {
            s->splicerefused = 1;
            teed = 0;
        }
        if (teed < n && Open(m)) CopyBatch(s, n, teed);
    }
    int failed = connsend(&s->s1) != 0;
    if (mirror && Open(m) && connsend(m) != 0) DropServer2(s, 1);
    if (failed) FailSession(s, &s->s1);
    return 1;
}

// The client's next chunk: recorded, then to server 1, then to server 2.
// The chunk a direction reads into. Without one its source cannot be read,
// and would be found readable again every turn: the session fails.
static char* ChunkFor(struct session* s, char** chunk, struct conn* source)
{
    if (*chunk == NULL) *chunk = chunktake();
    if (*chunk == NULL) FailSession(s, source);
    return *chunk;
}

static void FromClient(struct session* s)
{
    if (Piped(s) && SpliceFromClient(s)) return;
    if (ChunkFor(s, &s->up, &s->cli) == NULL) return;
    int n = recvsome(s->cli.sock, s->up, CHUNKSIZE);
    if (n == RECV_NOTHING) return;
    if (n < 0) {
        FailSession(s, &s->cli);
        return;
    }
    if (n == 0) {
        s->upended = 1;
        s->cli.ended = 1;
        // Read-only has no answer to wait for.
        if (readonly) s->live = 0;
        return;
    }
    s->upbulk = n >= BULKMIN;
    RecordChunk(&s->spy, s->up, n);
    s->s1.out = s->up;
    s->s1.outsize = n;
    // Server 2 gets what was received even when server 1 fails on it.
    int failed = connsend(&s->s1) != 0;
    Mirror(s, s->up, n);
    if (failed) FailSession(s, &s->s1);
}

// Server 1's next batch through the client's pipe: whether it was served,
// as above.
static int SpliceFromServer1(struct session* s)
{
    if (!s->downbulk || !TakePipes(s, &s->cli, NULL)) return 0;
    int n = connsplicefrom(&s->cli, s->s1.sock, PIPESIZE);
    if (n == RECV_REFUSED) s->splicerefused = 1;
    if (n == -1) FailSession(s, &s->s1);
    if (n <= 0) return n == -1;
    s->downbulk = n >= BULKMIN;
    connheard(&s->s1);
    if (connsend(&s->cli) != 0) FailSession(s, &s->cli);
    return 1;
}

// Server 1's next chunk, recorded and on its way to the client.
static void FromServer1(struct session* s)
{
    if (Piped(s) && SpliceFromServer1(s)) return;
    if (ChunkFor(s, &s->down, &s->s1) == NULL) return;
    int n = recvsome(s->s1.sock, s->down, CHUNKSIZE);
    if (n == RECV_NOTHING) return;
    if (n < 0) {
        FailSession(s, &s->s1);
        return;
    }
    connheard(&s->s1);
    if (n == 0) {
        s->downended = 1;
        s->s1.ended = 1;
        return;
    }
    s->downbulk = n >= BULKMIN;
    RecordChunk(&s->spy, s->down, n);
    s->cli.out = s->down;
    s->cli.outsize = n;
    if (connsend(&s->cli) != 0) FailSession(s, &s->cli);
}

// Server 1's connect has been decided; server 2's starts now, off the live
// path, as server 1 was reached even when it reset at once.
static void Server1Connected(struct session* s)
{
    int made = connconnected(&s->s1);
    if (made == 1) {
        // No stream was cut: the client's end is orderly.
        connclose(&s->s1, 1);
        s->live = 0;
        return;
    }
    if (!disablecli2 && connopen(&s->s2, cli2address, cli2port) != 0) logline("Server 2 dropped.\n");
    if (made == 2) FailSession(s, &s->s1);
}

// Whether the source of what c gets has ended: then our end follows what it lacks.
static int SourceEnded(const struct session* s, const struct conn* c)
{
    if (!s->live) return 1;
    return c == &s->cli ? s->downended : s->upended;
}

// A peer that failed: server 2 is dropped, the others fail the session. A
// server 2 that took bytes and resets may have thrown away some it had not
// read, which no system tells apart from a reset after a full read.
static void PeerFailed(struct session* s, struct conn* c)
{
    if (c == &s->s2) {
        DropServer2(s, c->took);
    } else {
        FailSession(s, c);
    }
}

// Server 2 gets our end once it has been quiet QUIETMS since the later of
// its last byte and the end of its copy, with all of that acknowledged: a
// request-response service answers its last request before it goes quiet,
// and many take an end that comes while they work for an abort. At the
// latest CATCHUPMS after that end.
enum { QUIETMS = 100, CATCHUPMS = 10000 };

// How often the system's queue is looked at once server 2 is quiet but has
// not acknowledged everything yet.
enum { ACKLOOKMS = 10 };

// When server 2's quiet would be long enough.
static long long QuietAt(const struct session* s)
{
    long long last = s->s2.spoke > s->copyended ? s->s2.spoke : s->copyended;
    return last + QUIETMS;
}

// Whether c may get our end now: only server 2 waits, and not after a stop
// nor once it ended its own side.
static int CaughtUp(struct session* s, struct conn* c)
{
    if (c != &s->s2 || s->stopping || c->ended) return 1;
    long long now = monotonicms();
    if (now >= s->copyended + CATCHUPMS) return 1;
    return now >= QuietAt(s) && connunacked(c) == 0;
}

// When server 2 next needs a look beside its bound: its hold's end, or when
// it may have caught up; -1 for none.
static long long Server2Due(const struct session* s)
{
    const struct conn* c = &s->s2;
    if (Holding(s)) return s->holdend;
    if (!Open(c) || c->passed || c->connecting || s->copyended == 0 || s->stopping || c->ended) return -1;
    long long at = QuietAt(s);
    long long now = monotonicms();
    if (at <= now) at = now + ACKLOOKMS;
    long long latest = s->copyended + CATCHUPMS;
    return at < latest ? at : latest;
}

// What server 2's copy needs each turn: the time it ended, and the end of a hold.
static void Server2Turn(struct session* s)
{
    if (s->copyended == 0 && SourceEnded(s, &s->s2)) s->copyended = monotonicms();
    EndHold(s);
}

// A connection that lacks nothing gets our end, or its reset once what was on
// its way arrived; one whose both sides have ended is closed once it took
// all of ours. One whose socket failed with bytes on their way has failed,
// whatever it waited for. A failure fails the session where the connection
// is the client or server 1.
static void Finish(struct session* s, struct conn* c)
{
    if (c == &s->s2) Server2Turn(s);
    if (!Open(c) || c->connecting || connlacks(c)) return;
    if (!c->resetdue && !c->passed && SourceEnded(s, c) && CaughtUp(s, c) && connend(c) != 0) {
        PeerFailed(s, c);
        return;
    }
    int waits = c->resetdue || (c->passed && c->ended);
    if (!waits && !c->failed) return;
    int taken = conntaken(c);
    if (taken < 0) {
        PeerFailed(s, c);
    } else if (taken > 0 && waits) {
        connclose(c, c->resetdue);
    }
}

// Its connect, what it lacks, then what it says: relayed while live for the
// client and server 1, thrown away otherwise.
static void ServeConn(struct session* s, struct conn* c)
{
    int ready = c->watch.ready;
    c->watch.ready = 0;
    if (!Open(c)) return;
    if (c->unwatched) {
        PeerFailed(s, c);
        return;
    }
    if (c->connecting) {
        if (!(ready & WANTWRITE)) return;
        if (c == &s->s1) {
            Server1Connected(s);
        } else {
            // One that resets at once has lost only what the client sends next.
            int made = connconnected(c);
            if (made != 0) DropServer2(s, made == 1);
        }
        return;
    }
    if ((ready & WANTWRITE) && connsend(c) != 0) {
        PeerFailed(s, c);
        return;
    }
    if (!(ready & WANTREAD)) return;
    if (s->live && c == &s->cli) {
        FromClient(s);
    } else if (s->live && c == &s->s1) {
        FromServer1(s);
    } else if (conndiscard(c) < 0) {
        PeerFailed(s, c);
    }
}

// Whether the live session reads server 1 for what it relays: only while
// the client has taken its last chunk.
static int Relayed(const struct session* s, const struct conn* c)
{
    return s->live && c == &s->s1 && !readonly && !connholds(&s->cli);
}

// Whether c's silence after our end counts: always, but for server 1's while
// the live session cannot read it.
static int Heard(const struct session* s, const struct conn* c)
{
    return !(s->live && c == &s->s1) || Relayed(s, c);
}

// What each connection is waited for: readable where its direction has room
// (or what it says is thrown away), writable only while its connect is
// under way or it lacks bytes.
static int Wants(const struct session* s, const struct conn* c)
{
    if (!Open(c)) return 0;
    if (c->connecting) return WANTWRITE;
    int read = !c->ended;
    if (s->live && c == &s->cli) {
        // A negative `timeout` reads nothing: the relay ends once connected.
        read = read && timeout >= 0 && !s->s1.connecting && !connholds(&s->s1);
    } else if (s->live && c == &s->s1) {
        read = read && Relayed(s, c);
    }
    int write = connlacks(c) && !(c == &s->s2 && Holding(s));
    return (read ? WANTREAD : 0) | (write ? WANTWRITE : 0);
}

// A bound that ran out: a connect not made, a peer that took nothing, or
// one silent after our end, which is closed in order.
static void Expire(struct session* s, struct conn* c)
{
    if (c->bound == BOUNDHEAR) {
        connclose(c, 0);
        return;
    }
    logline(c->bound == BOUNDCONNECT ? "connect() failed.\n" : "send() failed.\n");
    if (c == &s->s1 && c->connecting) {
        connclose(c, 1);
        s->live = 0;
    } else {
        PeerFailed(s, c);
    }
}

// The order each turn serves them in: server 1's connect and what it lacks
// first, so that the client's next chunk finds room.
static void Conns(struct session* s, struct conn* list[3])
{
    list[0] = &s->s1;
    list[1] = &s->cli;
    list[2] = &s->s2;
}

// The live part is over once server 1 is gone, its end was passed on, or a
// negative `timeout` has seen the connects decided.
static void CheckLive(struct session* s)
{
    if (!s->live) return;
    if (!Open(&s->s1) || !Open(&s->cli) || s->cli.passed) s->live = 0;
    if (timeout < 0 && !s->s1.connecting && !s->s2.connecting) s->live = 0;
}

static int Done(const struct session* s) { return !Open(&s->cli) && !Open(&s->s1) && !Open(&s->s2); }

// Gives back the chunks whose bytes have all been sent, and what only
// relaying needs once it is over.
static void GiveBack(struct session* s)
{
    if (!s->live) CloseSpyFile(&s->spy);
    connputpipe(&s->cli);
    connputpipe(&s->s1);
    connputpipe(&s->s2);
    if (s->up != NULL && s->s1.outsize == 0) {
        chunkgive(s->up);
        s->up = NULL;
    }
    if (s->down != NULL && s->cli.outsize == 0) {
        chunkgive(s->down);
        s->down = NULL;
    }
}

// Sets c's bound for what it waits for now. Copies held for server 2 are
// not due yet: no bound runs on them, nor a look at its system's queue,
// which costs two system calls a request where each copy is held.
static void Arm(struct session* s, struct conn* c)
{
    if (Open(c) && !(c == &s->s2 && Holding(s))) connarm(c, Heard(s, c));
}

static int Serve(void* session)
{
    struct session* s = (struct session*)session;
    struct conn* list[3];
    Conns(s, list);
    for (struct conn* c : list) ServeConn(s, c);
    CheckLive(s);
    for (struct conn* c : list) {
        Finish(s, c);
        CheckLive(s);
        if (!Open(c)) continue;
        Arm(s, c);
        if (connexpired(c)) Expire(s, c);
        CheckLive(s);
    }
    // Twice: a failure in one connection's finish may make an earlier one's reset due.
    for (int pass = 0; pass < 2; pass++) {
        for (struct conn* c : list) Finish(s, c);
    }
    // A connection may wait for something new since its bound was set.
    for (struct conn* c : list) Arm(s, c);
    GiveBack(s);
    if (s->live) return SESSIONLIVE;
    return Done(s) ? SESSIONDONE : SESSIONENDING;
}

static long long Nearest(long long a, long long b) { return a < 0 || (b >= 0 && b < a) ? b : a; }

static void Watch(void* session, void* owner)
{
    struct session* s = (struct session*)session;
    struct conn* list[3];
    Conns(s, list);
    for (struct conn* c : list) {
        if (!Open(c)) continue;
        // Out of the wait, and maybe without a bound, it would never be
        // served again: it fails at the next turn.
        if (waitfor(&c->watch, c->sock, Wants(s, c), owner) != 0) c->unwatched = 1;
        long long at = c->unwatched ? monotonicms() : conndeadline(c);
        if (c == &s->s2) at = Nearest(at, Server2Due(s));
        timerset(&c->timer, at, owner);
    }
}

// Its open connections, pipes and spy file, and server 2's while server 1's
// connect, which it waits for, is under way; a new session's: all it may
// have but pipes, which it does without when none can be had, beside the
// pipes kept for any session.
static int Descriptors(void* session)
{
    if (session == NULL) return 2 + !disablecli2 + (enablespy != 0) + pipeskeptdescriptors();
    struct session* s = (struct session*)session;
    int pending = s->live && !disablecli2 && s->s1.connecting;
    return Open(&s->cli) + Open(&s->s1) + Open(&s->s2) + pending + (s->spy.file != NULL) + PipeDescriptors(s);
}

static size_t Behind(void* session)
{
    struct session* s = (struct session*)session;
    return Open(&s->s2) ? s->s2.queue.held + (size_t)s->s2.teed : 0;
}

// A stop: nothing more is relayed, and connects under way are reset at once.
static void Stop(void* session)
{
    struct session* s = (struct session*)session;
    s->live = 0;
    s->stopping = 1;
    if (s->s1.connecting) connclose(&s->s1, 1);
    if (s->s2.connecting) DropServer2(s, 1);
}

static int CutMirror(void* session)
{
    struct session* s = (struct session*)session;
    if (Behind(s) == 0) return 0;
    DropServer2(s, 1);
    return 1;
}

// Sessions not yet released: the pipes kept go once none is left.
static int sessions;

static void Release(void* session)
{
    struct session* s = (struct session*)session;
    DropServer2(s, 0);
    connclose(&s->cli, connlost(&s->cli) || s->cli.resetdue);
    connclose(&s->s1, connlost(&s->s1) || s->s1.resetdue);
    CloseSpyFile(&s->spy);
    chunkgive(s->up);
    chunkgive(s->down);
    free(s);
    if (--sessions == 0) pipesdrop();
}

// The client handler: a session for each accepted client.
void* handlecli(SOCKET cli, void* user)
{
    (void)user;
    struct session* s = (struct session*)calloc(1, sizeof(*s));
    if (s == NULL) {
        logline("malloc() failed.\n");
        closetcp(cli, 0);
        return NULL;
    }
    sessions++;
    connaccept(&s->cli, cli);
    conninit(&s->s1);
    conninit(&s->s2);
    if (OpenSpyFile(&s->spy) != 0 || connopen(&s->s1, cli1address, cli1port) != 0) return s;
    s->live = 1;
    return s;
}

const struct clienthandler relayhandler = {handlecli, Serve,  Watch,   Descriptors, Stop,
                                           Behind,    CutMirror, Release, NULL};
