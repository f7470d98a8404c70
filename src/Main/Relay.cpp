// The client relay: every client byte to server 1 then server 2, every
// server 1 byte back to the client, server 2's bytes read and thrown away,
// until a side ends or fails.
#include <string.h>

#include "Main.h"

static char chunk[CHUNKSIZE];

// Server 2's copy of a burst is gathered and sent this many chunks at a
// time. The platform copies all of the thread's sends into one page: sent
// chunk by chunk right after server 1's, the copies would take turns with
// them there, and neither connection's chunks would join into segments of
// more than a few kilobytes.
enum { MIRRORCHUNKS = 32 };
static char mirrored[MIRRORCHUNKS * CHUNKSIZE];
static int mirroredbytes;

// The relay's sides, each an entry of its one wait.
enum { CLIENT, SERVER1, SERVER2, SIDES };

// RelayChunk's results besides a count.
enum { ENDED = -1, FAILED = -2 };

// What the platform may hold back: the client's chunks for the servers, or
// server 1's for the client.
enum { HELDFORSERVERS = 1, HELDFORCLIENT = 2 };

// A burst, full chunks relayed without a wait in between, is held whole
// until the push once it is this long: however the acknowledgements of
// earlier segments come in meanwhile, its segments leave full. A shorter one
// pays no extra call.
enum { HOLDAFTER = 4 };

// A burst skips the wait, so server 2 is asked now and then instead: its
// answers never pile up, and a silent one costs a receive every this many
// cycles.
enum { MIRRORCYCLES = 16 };

// After the client's end, server 1 may still answer: the relay goes on until
// server 1 ends its side or has been silent this long. Half a second is more
// than any answer takes to start on its way, and short enough that a server
// that keeps its side open costs the next client little.
enum { REPLYQUIETMS = 500 };

// What the relay keeps from one cycle to the next.
struct RelayState {
    SOCKET cli;
    SOCKET mirror;          // server 2, or INVALID_SOCKET without one
    SOCKET sides[SIDES];    // the wait's entries; a side whose end was read leaves it
    int full;               // the last cycle relayed a full chunk: more is probably queued
    int held;               // HELDFORSERVERS, HELDFORCLIENT
    int holding;            // the same for the directions held whole
    int run[2];             // full chunks in the burst towards the servers, the client
    int unasked;            // cycles without a wait since server 2 was last asked
    long long quietuntil;   // after the client's end: when server 1's silence ends the relay
};

static int Has(int ready, int side) { return (ready >> side) & 1; }

// Sends the chunk whole. A full chunk is usually followed at once by another,
// so it may wait in the platform to share a segment with the next; a short
// one ends a burst and goes out with everything held before it, unless the
// burst is held whole until the push.
static int SendChunk(SOCKET to, int n)
{
    return n == CHUNKSIZE ? sendallmore(to, chunk, n) : sendall(to, chunk, n);
}

// Sends what was gathered for server 2, followed by more or not. What could
// not be sent is dropped: the relay ends then.
static int SendMirrored(SOCKET mirror, int more)
{
    int n = mirroredbytes;
    mirroredbytes = 0;
    if (n == 0) return 0;
    return more ? sendallmore(mirror, mirrored, n) : sendall(mirror, mirrored, n);
}

// Gathers the chunk for server 2; a short chunk ends the burst, and sends
// what was gathered at once.
static int MirrorChunk(SOCKET mirror, int n)
{
    memcpy(mirrored + mirroredbytes, chunk, (size_t)n);
    mirroredbytes += n;
    if (n < CHUNKSIZE) return SendMirrored(mirror, 0);
    if (mirroredbytes == (int)sizeof(mirrored)) return SendMirrored(mirror, 1);
    return 0;
}

// Receives one chunk from `from`, records it, sends it in full to `to` and,
// when valid, gathers it for server 2, `also`. Unless a wait has just
// reported `from` readable, the receive itself asks whether anything arrived.
// The count relayed, 0 when nothing had arrived, ENDED when `from` has ended
// its stream, FAILED when the relay must end.
static int RelayChunk(SOCKET from, SOCKET to, SOCKET also, int waited)
{
    memset(chunk, 0, sizeof(chunk));
    int n = waited ? recvsome(from, chunk, CHUNKSIZE) : recvnow(from, chunk, CHUNKSIZE);
    if (n == RECV_NOTHING) return 0;
    if (n == 0) return ENDED;
    if (n < 0) return FAILED;

    RecordChunk(chunk, n);
    if (SendChunk(to, n) != 0) return FAILED;
    if (also != INVALID_SOCKET && MirrorChunk(also, n) != 0) return FAILED;
    return n;
}

// Notes what may be held after relaying n bytes in direction `what`, to
// `to` and, when valid, `also`: a full chunk may be held, and any other send
// takes what was held along unless the direction is held whole, which a
// burst of HOLDAFTER full chunks starts. 1 when the chunk was full, 0 when
// not, -1 when the relay must end.
static int NoteChunk(struct RelayState* r, int what, int n, SOCKET to, SOCKET also)
{
    int* run = &r->run[what == HELDFORSERVERS ? 0 : 1];
    if (n == 0) return 0;
    if (n < CHUNKSIZE) {
        *run = 0;
        if (!(r->holding & what)) r->held &= ~what;
        return 0;
    }
    r->held |= what;
    if (++*run == HOLDAFTER) {
        if (holdsends(to) != 0) return -1;
        if (also != INVALID_SOCKET && holdsends(also) != 0) return -1;
        r->holding |= what;
    }
    return 1;
}

// Nothing may stay held while the relay waits: the peers would wait with it.
static int PushHeld(struct RelayState* r)
{
    if (r->held & HELDFORSERVERS) {
        if (pushsends(s1) != 0) return 1;
        if (r->mirror != INVALID_SOCKET) {
            if (SendMirrored(r->mirror, 1) != 0 || pushsends(r->mirror) != 0) return 1;
        }
    }
    if ((r->held & HELDFORCLIENT) && pushsends(r->cli) != 0) return 1;
    r->held = 0;
    r->holding = 0;
    r->run[0] = r->run[1] = 0;
    return 0;
}

// The next wait's time-out in milliseconds: the setting, or at timeout 0
// -1, without limit.
static int WaitMs(void) { return timeout != 0 ? timeout : -1; }

// The sides to serve this cycle, as a mask of sides. After a full chunk they
// are asked with receives that do not wait, which find out what a wait would
// have reported without its system call; a short chunk drained its side, so
// the cycle after it waits again. -1 when the relay must end.
static int NextReady(struct RelayState* r)
{
    if (r->full) {
        int ready = 0;
        for (int side = 0; side < SIDES; side++) {
            if (r->sides[side] != INVALID_SOCKET) ready |= 1 << side;
        }
        if (++r->unasked < MIRRORCYCLES) return ready & ~(1 << SERVER2);
        r->unasked = 0;
        return ready;
    }

    if (r->held && PushHeld(r) != 0) return -1;
    int ms = WaitMs();
    if (r->quietuntil != 0) {
        long long left = r->quietuntil - monotonicms();
        if (left <= 0) return -1;  // server 1 has nothing more to say
        if (ms < 0 || ms > left) ms = (int)left;
    }
    r->unasked = 0;
    return waitsockets(r->sides, SIDES, ms);
}

// The client has ended its stream: so do the servers' streams, after all that
// was relayed to them, while server 1 may still answer. Read-only has no
// answer to wait for. 0, or 1 when the relay must end.
static int ClientEnded(struct RelayState* r)
{
    if (readonly) return 1;
    serversended = 1;
    int failed = endsending(s1);
    if (r->mirror != INVALID_SOCKET) {
        failed |= SendMirrored(r->mirror, 0) != 0;
        failed |= endsending(r->mirror);
    }
    r->sides[CLIENT] = INVALID_SOCKET;
    r->quietuntil = monotonicms() + REPLYQUIETMS;
    return failed;
}

static int FromClient(struct RelayState* r, int waited)
{
    int n = RelayChunk(r->cli, s1, r->mirror, waited);
    if (n == ENDED) return ClientEnded(r);
    if (n < 0) return 1;
    int full = NoteChunk(r, HELDFORSERVERS, n, s1, r->mirror);
    if (full < 0) return 1;
    r->full |= full;
    return 0;
}

// Server 1's end or failure ends the relay: the release then ends the
// client's stream after the last byte.
static int FromServer1(struct RelayState* r, int waited)
{
    int n = RelayChunk(s1, r->cli, INVALID_SOCKET, waited);
    if (n < 0) return 1;
    int full = NoteChunk(r, HELDFORCLIENT, n, r->cli, INVALID_SOCKET);
    if (full < 0) return 1;
    r->full |= full;
    if (n > 0 && r->quietuntil != 0) r->quietuntil = monotonicms() + REPLYQUIETMS;
    return 0;
}

// Unread, server 2's bytes would fill the buffers until it stops reading.
// Once it has ended its side it leaves the wait, and the relay goes on
// sending to it until a send fails.
static void FromServer2(struct RelayState* r)
{
    if (discardnow(r->mirror) != 0) r->sides[SERVER2] = INVALID_SOCKET;
}

// Runs until a side ends or fails.
static void RelayCycles(struct RelayState* r)
{
    for (;;) {
        // A stop ends the session between chunks, also while full ones skip the wait.
        if (stoprequested()) return;
        // Each cycle takes at most one chunk from the client, then at most
        // one from server 1.
        int waited = !r->full;
        int ready = NextReady(r);
        if (ready < 0) return;
        r->full = 0;
        // Client to both servers.
        if (Has(ready, CLIENT) && FromClient(r, waited) != 0) return;
        // Server 1 back to the client.
        if (Has(ready, SERVER1) && FromServer1(r, waited) != 0) return;
        // Server 2's answers, thrown away.
        if (Has(ready, SERVER2)) FromServer2(r);
    }
}

// Every way out ends the relay the same way, and server 2 first gets all
// that server 1 got.
static void Relay(SOCKET cli)
{
    // Platforms disagree on what a negative wait means: refuse it here.
    if (timeout < 0) return;

    struct RelayState r = {};
    r.cli = cli;
    r.mirror = disablecli2 ? INVALID_SOCKET : s2;
    r.sides[CLIENT] = cli;
    r.sides[SERVER1] = readonly ? INVALID_SOCKET : s1;
    r.sides[SERVER2] = r.mirror;
    mirroredbytes = 0;
    RelayCycles(&r);
    if (r.mirror != INVALID_SOCKET) SendMirrored(r.mirror, 0);
}

int handlecli(SOCKET cli, void* user)
{
    (void)user;

    serversended = 0;
    if (OpenSpyFile() != 0) return 1;
    if (inittcpcli(&s1, cli1address, cli1port) != 0) {
        CloseSpyFile();
        return 1;
    }
    if (!disablecli2 && inittcpcli(&s2, cli2address, cli2port) != 0) {
        handovertcpcli(s1, 0);
        CloseSpyFile();
        return 1;
    }

    Relay(cli);
    CleanUp();
    return 1;
}

// The servers are ended and released together with the client once the
// relay's end has been reported, the client's end first.
void CleanUp(void)
{
    handovertcpcli(s1, serversended);
    if (!disablecli2) handovertcpcli(s2, serversended);
    CloseSpyFile();
}
