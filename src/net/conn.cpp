// A connection of a session, live or ending: what it lacks, and the one
// bound that says when a peer has stopped taking, connecting or speaking.
#include <stdio.h>
#include <string.h>

#include "platform.h"

// How often a bound that waits for the peer to take looks at the kernel's
// queue for it: a peer draining a large buffer is seen at work within this,
// though the socket turns writable only once a third of it is free.
enum { LOOKMS = 1000 };

static void Init(struct conn* c, SOCKET sock, int outgoing)
{
    memset(c, 0, sizeof(*c));
    c->sock = sock;
    c->outgoing = outgoing;
    c->bound = BOUNDNONE;
    c->since = c->looked = monotonicms();
    c->pipe[0] = c->pipe[1] = -1;
    watchinit(&c->watch);
    timerinit(&c->timer);
}

void conninit(struct conn* c) { Init(c, INVALID_SOCKET, 0); }

void connaccept(struct conn* c, SOCKET sock) { Init(c, sock, 0); }

int connopen(struct conn* c, const char* address, const char* port)
{
    Init(c, INVALID_SOCKET, 1);
    SOCKET sock;
    if (inittcpcli(&sock, address, port) != 0) return 1;
    c->sock = sock;
    c->connecting = 1;
    c->bound = BOUNDCONNECT;
    return 0;
}

int connconnected(struct conn* c)
{
    int r = connectedtcpcli(c->sock);
    if (r == 1) return 1;
    c->connecting = 0;
    c->since = monotonicms();
    return r;
}

int connholds(const struct conn* c) { return c->outsize > 0 || c->piped > 0; }

int connlacks(const struct conn* c) { return connholds(c) || backlogsize(&c->queue) > 0; }

static void Took(struct conn* c, int n)
{
    if (n <= 0) return;
    c->since = monotonicms();
    c->queued += n;
    c->took = 1;
}

int connsendfrom(struct conn* c, const char* data, int n)
{
    int taken = sendsome(c->sock, data, n);
    Took(c, taken);
    return taken;
}

// Teed bytes that left the pipe no longer count against the budget.
static void Uncount(struct conn* c, int n)
{
    int gone = n < c->teed ? n : c->teed;
    c->teed -= gone;
    backlogpiped(-gone);
}

int connsend(struct conn* c)
{
    if (c->outsize > 0) {
        int n = connsendfrom(c, c->out, c->outsize);
        if (n < 0) return -1;
        c->out += n;
        c->outsize -= n;
        return 0;
    }
    if (c->piped > 0) {
        int n = netsplice(c->pipe[0], c->sock, c->piped);
        if (n == NET_AGAIN) return 0;
        if (n <= 0) {
            logline("send() failed.\n");
            return -1;
        }
        c->piped -= n;
        Uncount(c, n);
        Took(c, n);
        return 0;
    }
    int n = backlogsend(&c->queue, c->sock);
    if (n < 0) return -1;
    Took(c, n);
    return 0;
}

// Empty pipes kept for the next batches: making one and closing it costs
// five system calls, as many as moving a batch.
enum { PIPESKEPT = 4 };

static struct {
    int pipes[PIPESKEPT][2];
    int count;
} kept;

int conntakepipe(struct conn* c, int spare)
{
    if (c->pipe[0] >= 0) return 0;
    if (kept.count > 0) {
        kept.count--;
        c->pipe[0] = kept.pipes[kept.count][0];
        c->pipe[1] = kept.pipes[kept.count][1];
        return 0;
    }
    if (!descriptorroom(2 + spare)) return 1;
    int fds[2];
    if (netpipe(fds, PIPESIZE) != 0) return 1;
    c->pipe[0] = fds[0];
    c->pipe[1] = fds[1];
    return 0;
}

// What a pipe still holds is lost with it: only an empty one is kept.
static void GivePipe(struct conn* c)
{
    if (c->pipe[0] < 0) return;
    if (c->piped == 0 && kept.count < PIPESKEPT) {
        kept.pipes[kept.count][0] = c->pipe[0];
        kept.pipes[kept.count][1] = c->pipe[1];
        kept.count++;
    } else {
        netpipeclose(c->pipe);
    }
    Uncount(c, c->teed);
    c->pipe[0] = c->pipe[1] = -1;
    c->piped = 0;
}

void connputpipe(struct conn* c)
{
    if (c->piped == 0) GivePipe(c);
}

int connpipedescriptors(const struct conn* c) { return c->pipe[0] >= 0 ? 2 : 0; }

int pipeskeptdescriptors(void) { return 2 * kept.count; }

void pipesdrop(void)
{
    while (kept.count > 0) {
        kept.count--;
        netpipeclose(kept.pipes[kept.count]);
    }
}

static int Spliced(int r)
{
    if (r == NET_AGAIN) return RECV_NOTHING;
    if (r == NET_REFUSED) return RECV_REFUSED;
    return r;
}

int connsplicefrom(struct conn* c, SOCKET sock, int n)
{
    int r = Spliced(netsplice(sock, c->pipe[1], n));
    if (r > 0) c->piped += r;
    return r;
}

int conntee(const struct conn* from, struct conn* to, int n)
{
    int r = nettee(from->pipe[0], to->pipe[1], n);
    if (r == NET_AGAIN || r == 0) return 0;
    if (r < 0) return RECV_REFUSED;
    to->piped += r;
    to->teed += r;
    backlogpiped(r);
    return r;
}

int connpiperead(struct conn* c, char* buf, int n)
{
    int got = 0;
    while (got < n) {
        int r = netpiperead(c->pipe[0], buf + got, n - got);
        if (r <= 0) break;
        got += r;
    }
    c->piped -= got;
    Uncount(c, got);
    return got;
}

// The kernel's queue, against what it was plus what went in since: less is
// progress. A socket its system gave up keeps counting what it will never
// send. Where the platform cannot tell, nothing is counted on its way.
static void Look(struct conn* c)
{
    long long now = monotonicms();
    long queued = netunacked(c->sock);
    if (!c->failed) c->failed = netfailed(c->sock);
    if (queued < 0) {
        queued = 0;
    } else if (queued < c->queued) {
        c->since = now;
    }
    c->queued = queued;
    c->looked = now;
}

int connend(struct conn* c)
{
    // A failed socket takes no end: it is over already.
    if (netfailed(c->sock)) {
        c->failed = 1;
        return 1;
    }
    c->passed = 1;
    if (endsending(c->sock) != 0) return 1;
    Look(c);
    return 0;
}

int conndiscard(struct conn* c)
{
    int r = discardsome(c->sock);
    if (r > 0) c->spoke = monotonicms();
    if (r == RECV_NOTHING || r > 0) return 0;
    if (r < 0) return -1;
    c->ended = 1;
    return 1;
}

void connheard(struct conn* c)
{
    if (c->bound == BOUNDHEAR) c->since = monotonicms();
}

// Our end of stream takes one place in the kernel's queue until it is acknowledged.
static long Unacked(const struct conn* c)
{
    long n = c->queued - (c->passed ? 1 : 0);
    return n > 0 ? n : 0;
}

long connunacked(struct conn* c)
{
    Look(c);
    return Unacked(c);
}

int conntaken(struct conn* c)
{
    Look(c);
    if (Unacked(c) == 0) return 1;
    return c->failed ? -1 : 0;
}

void connfail(struct conn* c)
{
    if (netunacked(c->sock) >= 0) c->resetdue = 1;
}

int connlost(struct conn* c)
{
    return c->sock != INVALID_SOCKET && (c->connecting || connlacks(c) || connunacked(c) > 0);
}

// Bytes on their way count once nothing more goes after them: after our end,
// or before the reset of a failed session.
static int Bound(const struct conn* c, int hearing)
{
    if (c->connecting) return BOUNDCONNECT;
    if (connlacks(c) || ((c->passed || c->resetdue) && Unacked(c) > 0)) return BOUNDTAKE;
    if (hearing && c->passed && !c->ended) return BOUNDHEAR;
    return BOUNDNONE;
}

void connarm(struct conn* c, int hearing)
{
    int bound = Bound(c, hearing);
    if (bound == c->bound) return;
    c->bound = bound;
    c->since = monotonicms();
    if (bound == BOUNDTAKE) Look(c);
}

long long conndeadline(const struct conn* c)
{
    if (c->sock == INVALID_SOCKET || c->bound == BOUNDNONE) return -1;
    long long deadline = c->since + PROGRESSMS;
    if (c->bound == BOUNDTAKE && c->looked + LOOKMS < deadline) deadline = c->looked + LOOKMS;
    return deadline;
}

int connexpired(struct conn* c)
{
    if (c->sock == INVALID_SOCKET || c->bound == BOUNDNONE) return 0;
    long long now = monotonicms();
    if (c->bound == BOUNDTAKE && now - c->looked >= LOOKMS) Look(c);
    // A failed socket is its session's to judge: it is over, not stalled.
    return !c->failed && now - c->since >= PROGRESSMS;
}

void connclose(struct conn* c, int reset)
{
    waitdrop(&c->watch);
    timerset(&c->timer, -1, NULL);
    if (c->sock != INVALID_SOCKET) {
        if (reset) {
            resettcp(c->sock, c->outgoing);
        } else {
            closetcp(c->sock, c->outgoing);
        }
    }
    backlogfree(&c->queue);
    GivePipe(c);
    c->sock = INVALID_SOCKET;
    c->connecting = 0;
    c->out = NULL;
    c->outsize = 0;
    c->bound = BOUNDNONE;
}
