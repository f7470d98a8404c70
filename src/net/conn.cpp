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

int connlacks(const struct conn* c) { return c->outsize > 0 || backlogsize(&c->queue) > 0; }

static void Took(struct conn* c, int n)
{
    if (n <= 0) return;
    c->since = monotonicms();
    c->queued += n;
}

int connsendfrom(struct conn* c, const char* data, int n)
{
    int taken = sendsome(c->sock, data, n);
    Took(c, taken);
    return taken;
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
    int n = backlogsend(&c->queue, c->sock);
    if (n < 0) return -1;
    Took(c, n);
    return 0;
}

// The kernel's queue, against what it was plus what went in since: less is
// progress. Where the platform cannot tell, nothing is counted on its way.
static void Look(struct conn* c)
{
    long long now = monotonicms();
    long queued = netunacked(c->sock);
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
    c->passed = 1;
    if (endsending(c->sock) != 0) return 1;
    Look(c);
    return 0;
}

int conndiscard(struct conn* c)
{
    int r = discardsome(c->sock);
    if (r > 0) c->ended = 1;
    return r;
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

void connfail(struct conn* c)
{
    if (netunacked(c->sock) >= 0) c->resetdue = 1;
}

int connlost(struct conn* c) { return c->connecting || connlacks(c) || connunacked(c) > 0; }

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
    return now - c->since >= PROGRESSMS;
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
    c->sock = INVALID_SOCKET;
    c->connecting = 0;
    c->out = NULL;
    c->outsize = 0;
    c->bound = BOUNDNONE;
}
