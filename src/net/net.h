// TCP endpoints: non-blocking connections, one wait over many sockets, the
// bytes a connection still lacks, the orderly end of connections in the
// background, the server loop of many sessions, and the log. Every function
// prints its own failure line; callers only test the status.
#pragma once

#include <stddef.h>

#include "sockettype.h"

// A peer that takes nothing of what is pending for it for this long has
// failed, and so has a connect not made within it.
enum { PROGRESSMS = 10000 };

// Milliseconds on a clock that never goes back, for deadlines.
long long monotonicms(void);

// ---- One wait over every socket of the process. A socket is watched for
// what its owner waits of it; only a change of that costs a system call.

enum { WANTREAD = 1, WANTWRITE = 2 };
// The ready sockets one wait gives back; the next wait gives the rest.
enum { WAITREADYMAX = 256 };
struct watch {
    SOCKET sock;
    int want;    // what the wait knows it is waited for, WANTREAD | WANTWRITE
    int ready;   // what the last wait found, of want; a failed socket is both
    void* owner; // whose it is, given back with it: the log's is NULL
    int index;   // its place in the platform's table, where the platform keeps one
};
// A watch of nothing, for a socket not yet waited for.
void watchinit(struct watch* w);
// Waits for sock as want says from now on (0: not at all). 0, or 1 with
// the failure printed.
int waitfor(struct watch* w, SOCKET sock, int want, void* owner);
// Forgets the watch, before its socket closes or while it stays open.
void waitdrop(struct watch* w);
// Waits until watched sockets are ready, at most until the deadline
// (monotonicms, -1 for none): up to max of them in ready[], their count,
// each with its ready set; 0 when none was; -1 the wait failed or, with
// stopends, a stop was requested (then at once). Prints nothing.
int waitrun(struct watch** ready, int max, long long deadline, int stopends);

// ---- Timers: the nearest first, however many are set.
struct timer {
    long long at;  // when it comes (monotonicms)
    void* owner;   // given back when it comes
    int index;     // its place among the timers set, -1 while not set
};
void timerinit(struct timer* t);
// Sets it to come at at, or unsets it with -1.
void timerset(struct timer* t, long long at, void* owner);
// When the nearest timer comes, -1 for none.
long long timernext(void);
// The owner of a timer that has come by now, unset; NULL once none has.
void* timerdue(long long now);

// ---- Connections. Every socket here is non-blocking, close-on-exec, sends
// short segments at once and keeps urgent bytes in the stream.

// Starts a connection to address and port: 0 under way or made (the socket
// turns writable once it is decided), 1 failed with the failure printed and
// nothing left open.
int inittcpcli(SOCKET* psock, const char* address, const char* port);
// Once the socket turned writable: 0 connected, 1 "connect() failed." (a
// connection to the server loop's own listener too), 2 connected and then
// reset by the peer (nothing printed).
int connectedtcpcli(SOCKET sock);

// One send that never waits: the count taken, 0 when the socket had no room,
// -1 with "send() failed." printed.
int sendsome(SOCKET sock, const char* data, int n);
// One receive that never waits: the count, 0 at the peer's end, RECV_NOTHING
// when nothing has arrived, -1 on failure. Prints nothing.
enum { RECV_NOTHING = -2 };
int recvsome(SOCKET sock, char* buf, int n);
// Receives once and throws it away, without copying where the platform can:
// as recvsome counts. Prints nothing.
int discardsome(SOCKET sock);
// Ends our sending side. 0, or 1 with "shutdown() failed.".
int endsending(SOCKET sock);
// Closes, and gives an outgoing connection's library reference back. 0, or 1
// with "closesocket() failed.".
int closetcp(SOCKET sock, int holdsreference);
// The same with a reset, for a peer whose copy is cut. Prints nothing.
void resettcp(SOCKET sock, int holdsreference);

// Pages of memory straight from the system, and back to it: no allocator
// keeps them once given back. With populate they are made in one call
// instead of by one fault each as they fill. NULL when none could be had,
// with the failure printed.
void* netpages(size_t size, int populate);
void netfreepages(void* pages, size_t size);

// ---- The bytes a connection still lacks, in order, in blocks: memory only
// while it lags, each block given back once it has been sent.
struct backlogblock;
struct backlog {
    struct backlogblock* head;  // the oldest bytes, sent first
    struct backlogblock* tail;  // where new bytes go
    size_t size;                // bytes lacking
    size_t held;                // bytes of memory the blocks hold
};
size_t backlogsize(const struct backlog* b);
// The memory that adding n bytes would take beyond what b holds now.
size_t backlogneed(const struct backlog* b, size_t n);
// The memory all backlogs of the process hold together, with the copies
// that wait in pipes instead (backlogpiped: n more, or fewer when negative).
size_t backlogtotal(void);
void backlogpiped(long n);
// 0, or 1 when no memory could be had (printed).
int backlogadd(struct backlog* b, const char* data, size_t n);
// Sends what the socket takes now: the count taken, -1 as sendsome.
int backlogsend(struct backlog* b, SOCKET sock);
void backlogfree(struct backlog* b);

// All backlogs together stay within this: server 2 may pause that long
// behind a fast client, over every session, live and ending.
enum { BACKLOGMAX = 64 << 20 };

// ---- A connection: one socket of a session, live or ending, judged by one
// bound whatever its role. Progress is what the peer takes: a send that took
// bytes, or a kernel queue for it that went down since it was last looked at.

// What a connection's bound waits for: nothing, its connect, that it takes
// what it lacks or has on its way, or that it speaks or ends after our end.
enum { BOUNDNONE, BOUNDCONNECT, BOUNDTAKE, BOUNDHEAR };
struct conn {
    SOCKET sock;           // INVALID_SOCKET once closed
    int outgoing;          // to a server: it holds a library reference
    int connecting;        // its connect is under way
    int ended;             // its end of stream was read: it is read no more
    int passed;            // our end of stream went to it
    int resetdue;          // its session failed: once it has what was on its way, it is reset
    int failed;            // its system gave its socket up: what is counted on its way never goes
    int took;              // it took a byte of ours
    long long spoke;       // when it last sent a byte that was thrown away, 0 before
    const char* out;       // the rest of a chunk that it has not taken, owned by its session
    int outsize;
    int pipe[2];           // where its bytes move in the kernel, read end and write end; -1 while none
    int piped;             // bytes in that pipe, sent after out and before queue
    int teed;              // of those, the copies teed into it, counted with the backlogs
    struct backlog queue;  // what it lacks beyond that, held for it
    int bound;             // what its bound waits for, BOUND...
    long long since;       // its last progress, or when its bound began
    long queued;           // the kernel's queue for it when last looked at, plus what was sent since
    long long looked;      // when that was
    struct watch watch;    // its socket in the wait
    int unwatched;         // the wait refused its socket: it fails when next served
    struct timer timer;    // its bound's next look
};

// Takes an accepted socket.
void connaccept(struct conn* c, SOCKET sock);
// Starts a connect: 0 under way, 1 failed (printed), nothing left open.
int connopen(struct conn* c, const char* address, const char* port);
// Once the connect turned writable: 0 made, 1 "connect() failed.", 2 made
// and then reset by the peer.
int connconnected(struct conn* c);
// Whether it lacks bytes of ours.
int connlacks(const struct conn* c);
// Whether it has not taken all of the last batch read for it, in out or its pipe.
int connholds(const struct conn* c);
// Sends what it takes of data now: the count taken, -1 ("send() failed.").
int connsendfrom(struct conn* c, const char* data, int n);
// Sends what it lacks: 0, or -1 as connsendfrom.
int connsend(struct conn* c);
// Passes our end of stream: 0, or 1 with its socket failed already (nothing
// printed) or "shutdown() failed.".
int connend(struct conn* c);
// Receives and throws away what it sent: 0, 1 once its end was read, -1 on failure.
int conndiscard(struct conn* c);
// A read of it that its session relays: progress while it is waited for to speak.
void connheard(struct conn* c);
// Bytes on their way to it that it has not acknowledged, looked at now;
// 0 where the platform cannot tell.
long connunacked(struct conn* c);
// Whether it took all that went to it, looked at now: 1, 0 while some is on
// its way, -1 once its socket failed with some on its way, lost then.
int conntaken(struct conn* c);
// Its session failed: where the platform tells what the peer acknowledged, it
// is reset once that is all it was sent; elsewhere it ends in order, since a
// reset would throw away what it has not received yet.
void connfail(struct conn* c);
// Whether closing it now loses bytes of ours: its connect was never made, it
// lacks some, or some on their way were never acknowledged.
int connlost(struct conn* c);
// Sets its bound for what it waits for now, hearing: its session reads it
// for what it says. A new wait starts its count now.
void connarm(struct conn* c, int hearing);
// When its bound next needs a look (monotonicms), -1 for none.
long long conndeadline(const struct conn* c);
// Whether its bound ran out without progress, looking at its kernel queue
// first where that is due; never once its socket failed.
int connexpired(struct conn* c);
// ---- Pipes: where the platform can, a direction's bytes move from its
// source's socket into a pipe and from there to the destination, without
// passing through the process. A connection holds one only while it holds
// bytes, so that an idle session holds none; a few empty ones are kept for
// the next batches of any session.

// Bytes a pipe holds: 1 MiB moved 1.24 times what 64 KiB did to one server
// at 0.6 of its processor time per MiB, 256 KiB in between (bench/README.md).
enum { PIPESIZE = 1 << 20 };
// Gives c a pipe if it has none: 0 it has one, 1 none could be had (then
// its bytes are copied). Takes none that would leave less than spare
// descriptors free.
int conntakepipe(struct conn* c, int spare);
// Gives back c's pipe once it is empty.
void connputpipe(struct conn* c);
// The descriptors c's pipe holds, and those of the pipes kept.
int connpipedescriptors(const struct conn* c);
int pipeskeptdescriptors(void);
// Closes the pipes kept, once no session is left to use them.
void pipesdrop(void);
// Moves what has arrived on sock, up to n bytes, into c's pipe: the count,
// 0 at the end of stream, RECV_NOTHING when nothing has arrived, 0 or
// RECV_NOTHING at an urgent mark (only a receive takes the urgent byte),
// RECV_REFUSED where this socket's bytes cannot move so, -1 on failure.
// Prints nothing.
enum { RECV_REFUSED = -3 };
int connsplicefrom(struct conn* c, SOCKET sock, int n);
// Copies the first n bytes of from's pipe into to's, which must hold one:
// the count, RECV_REFUSED as above.
int conntee(const struct conn* from, struct conn* to, int n);
// Takes up to n bytes out of c's pipe into buf: the count.
int connpiperead(struct conn* c, char* buf, int n);

// Closes it, with a reset when reset, and frees what it held: it is in no
// wait and no timer any more.
void connclose(struct conn* c, int reset);
// A connection that holds nothing yet.
void conninit(struct conn* c);

// ---- The listening side and the server loop: one wait over the listener,
// the log and every session, live or ending.

// What the server loop does with sessions; the session is the handler's own.
enum { SESSIONLIVE, SESSIONENDING, SESSIONDONE };
struct clienthandler {
    // A session for the accepted client, or NULL with the client closed.
    void* (*start)(SOCKET cli, void* user);
    // Serves what its connections' watches found and the bounds that came:
    // SESSIONLIVE, SESSIONENDING once it no longer relays, SESSIONDONE once
    // nothing of it is left open.
    int (*serve)(void* session);
    // Tells the wait and the timers what its connections wait for next,
    // with owner as theirs.
    void (*watch)(void* session, void* owner);
    // The descriptors it holds or may still open; of a new session for NULL,
    // with those the handler keeps for any session.
    int (*descriptors)(void* session);
    // A stop: it no longer relays, and connects under way are reset.
    void (*stop)(void* session);
    // The memory held for its server 2's copy.
    size_t (*behind)(void* session);
    // Cuts its server 2's copy where memory is held for it: whether it did.
    int (*cutmirror)(void* session);
    // Closes what is left, with a reset where bytes are lacking, and frees it.
    void (*release)(void* session);
    void* user;
};

// The text of a client's host and port, "host:port".
enum { CLIENTNAMESIZE = 1025 + 32 };

int inittcpsrv(SOCKET* psock, const char* address, const char* port, int backlog);
// Accepts a client whose connection is waiting: 0 accepted (its line
// printed, its name in name), 1 failure, 2 it went away before it could be
// accepted, was the twin of a connection of ours to ourselves (closed), or
// none was waiting (then nothing printed), 3 no descriptor could be had for it.
int acceptcli(SOCKET srv, SOCKET* pcli, char name[CLIENTNAMESIZE]);
int releasetcpsrv(SOCKET srv);

// Whether server 2's copies may hold more bytes of memory, once the oldest
// ending sessions' copies, and then the live ones furthest behind, gave way
// where needed.
int budgetroom(size_t more);

// Whether more descriptors can be had beside every session's, with room left
// for one more session.
int descriptorroom(int more);

// Serves up to maxlive sessions at once (below 1: 1). With more than one,
// each session's lines start with its client's name.
int LaunchSingleCliTCPSrv(const char* port, const struct clienthandler* handler, int maxlive);

// ---- Signals, for the whole process: a write to a reader that has gone
// never ends it, and SIGINT, SIGTERM or SIGHUP (unless ignored at start) and
// the close of a Windows console only ask it to stop. The server loop
// then takes no more clients and every session ends within STOPMS.
enum { STOPMS = 2000 };
// 0, or 1 with the failure printed.
int setupsignals(void);
int stoprequested(void);
// When the stop came (monotonicms), 0 without one.
long long stoptime(void);
// Once a stop was asked for, ends the process by that same signal, so that
// whoever sent it sees a normal stop; returns when none was.
void endbystopsignal(void);

// ---- The log: standard output, which never holds up the loop. Lines wait
// in a queue of LOGQUEUESIZE bytes while standard output takes nothing; one
// that does not fit is dropped whole and counted, and so is every later one
// until what waits has gone out: then "N lines lost." comes first. Lines to
// an output that fails are dropped. errno is left as it was.
enum { LOGQUEUESIZE = 64 << 10 };
#if defined(__MINGW_PRINTF_FORMAT)
#define LOGFORMAT __attribute__((format(__MINGW_PRINTF_FORMAT, 1, 2)))
#elif defined(__GNUC__)
#define LOGFORMAT __attribute__((format(printf, 1, 2)))
#else
#define LOGFORMAT
#endif
// Queues one whole line (its "\n" included) and writes what standard output takes now.
void logline(const char* line);
// The same, formatted as printf does.
void logprintf(const char* format, ...) LOGFORMAT;
// Watches standard output, for writing, while lines wait for it (nothing on Windows).
void logwait(void);
// Writes what standard output takes, once the wait found it writable.
void logserve(void);
// Starts every later line with "name: " (NULL: nothing), until replaced;
// the name must stay until then. The name before.
const char* logsession(const char* name);
// At the end of the process: gives standard output up to STOPMS to take what waits, then drops it.
void logfinish(void);
