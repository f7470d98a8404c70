// TCP endpoints: non-blocking connections, one wait over many sockets, the
// bytes a connection still lacks, the orderly end of connections in the
// background, the single-client server loop, and the log. Every function
// prints its own failure line; callers only test the status.
#pragma once

#include <stddef.h>

#include "sockettype.h"

// A peer that takes nothing of what is pending for it for this long has
// failed, and so has a connect not made within it.
enum { PROGRESSMS = 10000 };

// Milliseconds on a clock that never goes back, for deadlines.
long long monotonicms(void);

// ---- One wait over many sockets.

enum { WANTREAD = 1, WANTWRITE = 2 };
// The listener, a live session's three sockets, ENDINGSMAX ending sessions'
// three each and the log's standard output: a number a select on Windows
// could take too.
enum { WAITMAX = 64 };
struct waitset {
    int count;
    SOCKET socks[WAITMAX];
    int want[WAITMAX];   // WANTREAD, WANTWRITE
    int ready[WAITMAX];  // what the wait found, of want; a failed socket is both
};
void waitclear(struct waitset* set);
// The entry's index, or -1 when nothing is wanted of it.
int waitadd(struct waitset* set, SOCKET sock, int want);
// Whether entry index (as waitadd gave it, -1 for none) is ready for what.
int waitready(const struct waitset* set, int index, int what);
// Waits until an entry is ready or the deadline (monotonicms, -1 for none)
// has come: 1 ready, 0 the deadline came, -1 the wait failed or, with
// stopends, a stop was requested (then at once). An interrupt that is no
// stop only resumes it. Prints nothing.
int waitrun(struct waitset* set, long long deadline, int stopends);

// ---- Connections. Every socket here is non-blocking, close-on-exec, sends
// short segments at once and keeps urgent bytes in the stream.

// Starts a connection to address and port: 0 under way or made (the socket
// turns writable once it is decided), 1 failed with the failure printed and
// nothing left open.
int inittcpcli(SOCKET* psock, const char* address, const char* port);
// Once the socket turned writable: 0 connected, 1 "connect() failed.".
int connectedtcpcli(SOCKET sock);

// One send that never waits: the count taken, 0 when the socket had no room,
// -1 with "send() failed." printed.
int sendsome(SOCKET sock, const char* data, int n);
// One receive that never waits: the count, 0 at the peer's end, RECV_NOTHING
// when nothing has arrived, -1 on failure. Prints nothing.
enum { RECV_NOTHING = -2 };
int recvsome(SOCKET sock, char* buf, int n);
// Receives and throws away all that has arrived: 0, 1 once the peer's end
// was read, -1 on failure. Prints nothing.
int discardsome(SOCKET sock);
// Ends our sending side. 0, or 1 with "shutdown() failed.".
int endsending(SOCKET sock);
// Closes, and gives an outgoing connection's library reference back. 0, or 1
// with "closesocket() failed.".
int closetcp(SOCKET sock, int holdsreference);
// The same with a reset, for a peer whose copy is cut. Prints nothing.
void resettcp(SOCKET sock, int holdsreference);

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
// 0, or 1 when no memory could be had (printed).
int backlogadd(struct backlog* b, const char* data, size_t n);
// Sends what the socket takes now: the count taken, -1 as sendsome.
int backlogsend(struct backlog* b, SOCKET sock);
void backlogfree(struct backlog* b);

// ---- Sessions ending in the background, beside the next one: each
// connection gets what it lacks, then our end of stream; what it sends is
// thrown away; it is closed once it ends its side. One with nothing left to
// take is closed at the latest PROGRESSMS after our end, one that takes none
// of what it lacks for PROGRESSMS is reset.

// At most this many sessions end at once; one more resets the oldest.
enum { ENDINGSMAX = 16 };
// All backlogs together, the live session's and the ending ones', stay
// within this: a shadow may pause that long behind a fast client.
enum { BACKLOGMAX = 64 << 20 };
struct endconn {
    SOCKET sock;
    int holdsreference;  // an outgoing connection's library reference goes with it
    int mirror;          // server 2: a cut copy says "Server 2 dropped."
    int connecting;      // its connect is still under way
    int sendended;       // our end of stream is on its way
    int peerended;       // its end of stream was read
    struct backlog pending;
    long long since;     // its last progress, which its bound counts from
    long unacked;        // after our end: what the peer had not acknowledged when last looked at
    long long looked;    // when that was
    int entry;           // its entry in the wait being run
};
enum { SESSIONCONNS = 3 };
struct endsession {
    int count;
    struct endconn conns[SESSIONCONNS];
};
struct endings {
    int count;  // the oldest first
    struct endsession sessions[ENDINGSMAX];
};
// Takes the session's connections over; connections already closed are left out.
void endingsadd(struct endings* e, struct endsession* s);
// Adds what the endings wait for; their nearest deadline, -1 for none.
long long endingswait(struct endings* e, struct waitset* set);
// Serves what the wait found and the deadlines that have come.
void endingsserve(struct endings* e, const struct waitset* set);
// The bytes their server 2s still lack.
size_t endingsbacklog(const struct endings* e);
// Drops the server 2 of the oldest ending session that still has a backlog:
// 1, or 0 when none has.
int endingsdropmirror(struct endings* e);
// Runs them until each has ended or the deadline (monotonicms) came, then
// closes what is left, with a reset where bytes are still lacking.
void endingsfinish(struct endings* e, long long deadline);

// ---- The listening side.

// A session's handler: serves the accepted client, serving e beside it, and
// hands the session's connections back in *handback, the client's first.
// 0, or 1 when the session ended in error (always, as yet).
typedef int (*clienthandler)(SOCKET cli, struct endings* e, struct endsession* handback, void* user);

int inittcpsrv(SOCKET* psock, const char* address, const char* port, int backlog);
// Waits for a client while serving e: 0 accepted, 1 failure or a stop, 2
// nothing accepted within ms (-1: without limit), or the connection went
// away before it could be accepted.
int waitforcli(SOCKET srv, SOCKET* pcli, int ms, struct endings* e);
int releasetcpsrv(SOCKET srv);

int LaunchSingleCliTCPSrv(const char* port, clienthandler handler, void* user);

// ---- Signals, for the whole process: a write to a reader that has gone
// never ends it, and SIGINT or SIGTERM only ask it to stop. The server loop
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
// Adds standard output to the wait, for writing, while lines wait for it (nothing on Windows).
void logwait(struct waitset* set);
// Writes what standard output takes, once the wait found it writable.
void logserve(const struct waitset* set);
// At the end of the process: gives standard output up to STOPMS to take what waits, then drops it.
void logfinish(void);
