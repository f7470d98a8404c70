// Sessions ending in the background: each connection gets what it still
// lacks and our end of stream, its answers are thrown away, and it is closed
// once it has ended its side too, or reset once its bound has run out.
#include <stdio.h>
#include <string.h>

#include "platform.h"

// Whether the connection still waits for something before our end.
static int Lacks(const struct endconn* c) { return c->connecting || backlogsize(&c->pending) > 0; }

// Closes the connection, with a reset when reset; a server 2 whose copy is
// cut, bytes of it lacking, says so.
static void Finish(struct endconn* c, int reset)
{
    if (c->mirror && backlogsize(&c->pending) > 0) fputs("Server 2 dropped.\n", stdout);
    if (reset) {
        resettcp(c->sock, c->holdsreference);
    } else {
        closetcp(c->sock, c->holdsreference);
    }
    backlogfree(&c->pending);
    c->sock = INVALID_SOCKET;
}

// After our end, bytes on their way may stay unacknowledged: a peer that
// stopped reading can take no end of stream, and closing in order would
// leave the socket trying for minutes while the peer sees nothing. They are
// looked at this often; each time fewer are left is progress.
enum { UNACKEDLOOKMS = 1000 };

// Bytes beyond our end of stream, which the count holds as one more.
static long UnackedBytes(const struct endconn* c)
{
    long n = netunacked(c->sock) - 1;
    return n > 0 ? n : 0;
}

static void LookAtUnacked(struct endconn* c, long long now)
{
    long unacked = UnackedBytes(c);
    if (unacked < c->unacked) c->since = now;
    c->unacked = unacked;
    c->looked = now;
}

static int Unacked(const struct endconn* c) { return c->sendended && UnackedBytes(c) > 0; }

// Once it lacks nothing, our end of stream follows; once both sides have
// ended, it is closed.
static void Advance(struct endconn* c)
{
    if (Lacks(c)) return;
    if (!c->sendended) {
        if (endsending(c->sock) != 0) {
            Finish(c, 1);
            return;
        }
        c->sendended = 1;
        c->since = monotonicms();
        LookAtUnacked(c, c->since);
    }
    if (c->peerended) Finish(c, 0);
}

// A server 2 never reached has lost its copy, whatever it held.
static void Unreached(struct endconn* c)
{
    if (c->mirror && backlogsize(&c->pending) == 0) fputs("Server 2 dropped.\n", stdout);
    Finish(c, 1);
}

static int Want(const struct endconn* c)
{
    if (c->connecting) return WANTWRITE;
    return (backlogsize(&c->pending) > 0 ? WANTWRITE : 0) | (c->peerended ? 0 : WANTREAD);
}

static void Serve(struct endconn* c, const struct waitset* set)
{
    if (c->connecting && waitready(set, c->entry, WANTWRITE)) {
        if (connectedtcpcli(c->sock) != 0) {
            Unreached(c);
            return;
        }
        c->connecting = 0;
        c->since = monotonicms();
    } else if (waitready(set, c->entry, WANTWRITE)) {
        int n = backlogsend(&c->pending, c->sock);
        if (n < 0) {
            Finish(c, 1);
            return;
        }
        if (n > 0) c->since = monotonicms();
    }
    if (waitready(set, c->entry, WANTREAD)) {
        int r = discardsome(c->sock);
        if (r < 0) {
            Finish(c, 1);
            return;
        }
        if (r > 0) {
            c->peerended = 1;
            // Server 2 ending before its copy is whole will not take the rest.
            if (c->mirror && Lacks(c)) {
                Finish(c, 0);
                return;
            }
        }
    }
    Advance(c);
}


// A connection whose bound has run out: cut if it still lacks bytes, closed
// if it only kept its side open. Bytes the peer acknowledged meanwhile count
// as progress.
static void Expire(struct endconn* c)
{
    if (c->connecting) {
        fputs("connect() failed.\n", stdout);
        Unreached(c);
        return;
    }
    long unacked = c->sendended ? UnackedBytes(c) : 0;
    int cut = Lacks(c) || unacked > 0;
    if (cut) fputs("send() failed.\n", stdout);
    if (c->mirror && unacked > 0 && backlogsize(&c->pending) == 0) fputs("Server 2 dropped.\n", stdout);
    Finish(c, cut);
}

// Leaves out the sessions whose connections are all closed, in order.
static void Compact(struct endings* e)
{
    int kept = 0;
    for (int i = 0; i < e->count; i++) {
        int open = 0;
        for (int j = 0; j < e->sessions[i].count; j++) open |= e->sessions[i].conns[j].sock != INVALID_SOCKET;
        if (open) e->sessions[kept++] = e->sessions[i];
    }
    e->count = kept;
}

static void ResetSession(struct endsession* s)
{
    for (int j = 0; j < s->count; j++) {
        if (s->conns[j].sock != INVALID_SOCKET) Finish(&s->conns[j], 1);
    }
}

// A session that is done at once takes no place, and cuts none.
void endingsadd(struct endings* e, struct endsession* s)
{
    struct endsession taken = {};
    for (int j = 0; j < s->count; j++) {
        if (s->conns[j].sock == INVALID_SOCKET) continue;
        struct endconn* c = &taken.conns[taken.count];
        *c = s->conns[j];
        if (c->sendended) LookAtUnacked(c, monotonicms());
        Advance(c);
        if (c->sock != INVALID_SOCKET) taken.count++;
    }
    s->count = 0;
    if (taken.count == 0) return;
    if (e->count == ENDINGSMAX) {
        ResetSession(&e->sessions[0]);
        Compact(e);
    }
    e->sessions[e->count++] = taken;
}

long long endingswait(struct endings* e, struct waitset* set)
{
    long long nearest = -1;
    for (int i = 0; i < e->count; i++) {
        struct endsession* s = &e->sessions[i];
        for (int j = 0; j < s->count; j++) {
            struct endconn* c = &s->conns[j];
            c->entry = -1;
            if (c->sock == INVALID_SOCKET) continue;
            c->entry = waitadd(set, c->sock, Want(c));
            long long deadline = c->since + PROGRESSMS;
            if (c->unacked > 0 && c->looked + UNACKEDLOOKMS < deadline) deadline = c->looked + UNACKEDLOOKMS;
            if (nearest < 0 || deadline < nearest) nearest = deadline;
        }
    }
    return nearest;
}

void endingsserve(struct endings* e, const struct waitset* set)
{
    long long now = monotonicms();
    for (int i = 0; i < e->count; i++) {
        struct endsession* s = &e->sessions[i];
        for (int j = 0; j < s->count; j++) {
            struct endconn* c = &s->conns[j];
            if (c->sock != INVALID_SOCKET) Serve(c, set);
            if (c->sock != INVALID_SOCKET && c->unacked > 0 && now - c->looked >= UNACKEDLOOKMS) LookAtUnacked(c, now);
            if (c->sock != INVALID_SOCKET && now - c->since >= PROGRESSMS) Expire(c);
        }
    }
    Compact(e);
}

size_t endingsbacklog(const struct endings* e)
{
    size_t total = 0;
    for (int i = 0; i < e->count; i++) {
        for (int j = 0; j < e->sessions[i].count; j++) {
            const struct endconn* c = &e->sessions[i].conns[j];
            if (c->mirror && c->sock != INVALID_SOCKET) total += backlogsize(&c->pending);
        }
    }
    return total;
}

int endingsdropmirror(struct endings* e)
{
    for (int i = 0; i < e->count; i++) {
        for (int j = 0; j < e->sessions[i].count; j++) {
            struct endconn* c = &e->sessions[i].conns[j];
            if (c->mirror && c->sock != INVALID_SOCKET && backlogsize(&c->pending) > 0) {
                Finish(c, 1);
                Compact(e);
                return 1;
            }
        }
    }
    return 0;
}

void endingsfinish(struct endings* e, long long deadline)
{
    struct waitset set;
    while (e->count > 0 && monotonicms() < deadline) {
        waitclear(&set);
        long long nearest = endingswait(e, &set);
        if (nearest < 0 || nearest > deadline) nearest = deadline;
        if (waitrun(&set, nearest, 0) < 0) break;
        endingsserve(e, &set);
    }
    // Past the deadline, only a connection that still lacks bytes is cut.
    for (int i = 0; i < e->count; i++) {
        for (int j = 0; j < e->sessions[i].count; j++) {
            struct endconn* c = &e->sessions[i].conns[j];
            if (c->sock != INVALID_SOCKET) Finish(c, Lacks(c) || Unacked(c));
        }
    }
    e->count = 0;
}
