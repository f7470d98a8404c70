// TCP endpoints: outgoing connections, a listening socket, the single-client
// server loop, the orderly end of connections, and the primitives the relay
// needs. Every function prints its own failure line; callers only test the
// status (0 ok, 1 failure, 2 time-out).
#pragma once

#include "sockettype.h"

typedef int (*clienthandler)(SOCKET cli, void* user);

int setsockettimeouts(SOCKET sock, int ms);

// Connections made by inittcpcli() and accepted by waitforcli() have no
// delay of the platform's own: a short send that is not held goes out at once.
int inittcpcli(SOCKET* psock, const char* address, const char* port);
int sendall(SOCKET sock, const char* data, int n);
// sendall() for data the caller follows at once with more: the platform may
// hold a partial segment back to fill it. What is held goes out with the next
// sendall() on a socket not held, with the connection's end, or at once by
// pushsends().
int sendallmore(SOCKET sock, const char* data, int n);
// Holds every partial segment of sock back, sendall()'s too, until
// pushsends(): a long burst then leaves in full segments whatever else the
// platform does meanwhile.
int holdsends(SOCKET sock);
// Sends at once whatever is held, and holds nothing more.
int pushsends(SOCKET sock);
// Ends the connection in order (see below) and closes it.
int releasetcpcli(SOCKET sock);

int inittcpsrv(SOCKET* psock, const char* address, const char* port, int backlog, int ms);
int waitforcli(SOCKET srv, SOCKET* pcli, int ms);
// Ends the client's session in order: the client first, then the connections
// handed over for it, all under one deadline; then closes them. 1 only when
// the client's own connection could not be closed.
int disconnectcli(SOCKET cli);
int releasetcpsrv(SOCKET srv);

int LaunchSingleCliTCPSrv(const char* port, clienthandler handler, void* user);

// Signals, for the whole process: a write to a reader that has gone never
// ends it, and SIGINT or SIGTERM only ask it to stop. The server loop then
// takes no more clients and the relay ends its session at the next chunk.
// 0, or 1 with the failure printed.
int setupsignals(void);
int stoprequested(void);
// Once a stop was asked for, ends the process by that same signal, so that
// whoever sent it sees a normal stop; returns when none was.
void endbystopsignal(void);

// The orderly end of connections: our sending side ends first, so each peer
// reads the end of stream after everything sent to it; then what the peers
// still send is read and thrown away, in one wait, until each has ended its
// side or RELEASEMS have passed; only then are they closed. A connection
// closed with unread bytes is reset instead, and its peer loses whatever it
// had not read yet.
enum { RELEASEMS = 2000 };

// Ends our sending side of sock. The peer may go on sending. 0, or 1 when the
// shutdown failed.
int endsending(SOCKET sock);

// Hands a connection from inittcpcli over to the end of the session being
// served: the next disconnectcli() ends and releases it with the client, as
// releasetcpcli() would. sendended: endsending() was already called on it, so
// it is not shut down again. At most HANDOVERMAX are kept; one more is
// released at once.
enum { HANDOVERMAX = 2 };
void handovertcpcli(SOCKET sock, int sendended);

// Readiness of up to WAITMAX sockets after waiting at most ms milliseconds,
// or without limit when ms is negative: a mask with bit i set when socks[i]
// is readable, 0 when the time ran out, -1 when the wait failed or a stop was
// requested (then at once, without waiting). An interrupt that is no stop
// only resumes it. Entries that are INVALID_SOCKET are left out; at least one
// must be valid. Prints nothing.
enum { WAITMAX = 1 + HANDOVERMAX };
int waitsockets(const SOCKET* socks, int count, int ms);
// The same, but a stop request does not end it: the end of a session runs
// within its own deadline whatever comes.
int waitthroughstop(const SOCKET* socks, int count, int ms);
// The same as waitsockets for a and b (b may be INVALID_SOCKET): READABLE_A, READABLE_B.
enum { READABLE_A = 1, READABLE_B = 2 };
int waitreadable(SOCKET a, SOCKET b, int ms);

// One receive of at most n bytes: the count, 0 when the peer closed, -1 on error.
// Prints nothing.
int recvsome(SOCKET sock, char* buf, int n);

// One receive of at most n bytes that never waits: the count, 0 when the peer
// closed, -1 on error, RECV_NOTHING when no byte has arrived. Prints nothing.
enum { RECV_NOTHING = -2 };
int recvnow(SOCKET sock, char* buf, int n);

// Receives and throws away everything that has arrived, without waiting: 1
// once the peer's end of stream or a failure has been read, else 0. Prints
// nothing.
int discardnow(SOCKET sock);

// Milliseconds on a clock that never goes back, for deadlines.
long long monotonicms(void);
