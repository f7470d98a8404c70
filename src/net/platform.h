// The platform layer: every difference between BSD sockets and Winsock that
// the network module's other sources would otherwise have to know.
#pragma once

#include "net.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

// One reference on the socket library, and its release; 0 on success.
int netstartup(void);
int netcleanup(void);

// A non-blocking IPv4 TCP socket that no child process inherits, or
// INVALID_SOCKET.
SOCKET netsocket(void);
// accept() giving a socket like netsocket's, or INVALID_SOCKET with the
// error kept for neterr_connectiongone().
SOCKET netaccept(SOCKET srv, struct sockaddr* peer, socklen_t* length);

int netclose(SOCKET sock);
// Closes with a reset: the peer learns that what it got is incomplete.
void netreset(SOCKET sock);

// Shuts both directions down; a listening socket succeeds, as on Linux.
int netshutdown(SOCKET sock);
// Shuts the sending direction down only: the peer reads the end of stream
// after everything sent before it, and the socket can still receive.
int netshutdownsend(SOCKET sock);

// How a listener holds its port, set before the bind; 0 on success. POSIX
// systems let it bind over connections of an earlier run in TIME_WAIT (never
// beside another listener); Windows keeps every other socket off the port.
int netsetportuse(SOCKET sock);

// Starts a connect: 0 made, 1 under way (the socket turns writable once it
// is decided), -1 failed.
int netconnect(SOCKET sock, const struct sockaddr* address, int length);
// The error a connect under way ended with, 0 when it was made.
int netconnecterror(SOCKET sock);
// Whether that error says the connection was made and its peer then reset it.
int netreseterror(int error);

// Short sends go out at once, with no delay of the platform's own.
int netnodelay(SOCKET sock);
// Urgent bytes stay in the stream, where an ordinary receive takes them.
int netoobinline(SOCKET sock);

// One send or receive that never waits: the count, NET_AGAIN when the
// socket has no room or nothing has arrived, -1 on failure; netrecv gives 0
// at the peer's end. A send never raises a signal when the peer has gone.
enum { NET_AGAIN = -2 };
int netsend(SOCKET sock, const char* data, int n);
int netrecv(SOCKET sock, char* buf, int n);
// A receive whose bytes are thrown away, up to max (at most DISCARDMAX), as
// netrecv counts them: without copying them where the platform can.
enum { DISCARDMAX = 16 << 20 };
int netdiscard(SOCKET sock, int max);

// Pipes that the kernel moves a socket's bytes through, never copying them
// into the process. netpipe gives fds[0] to read and fds[1] to write, both
// non-blocking, holding at least size bytes: 0, or 1 where the platform or
// this build has none, no descriptor was left or the system made it smaller
// (prints nothing). netsplice moves up to n bytes from a socket to a pipe or
// from a pipe to a socket, nettee copies up to n from the head of one pipe
// into another, netpiperead takes bytes out of a pipe: the count, 0 at a
// socket's end or from an empty pipe, NET_AGAIN when nothing can move now,
// NET_REFUSED where the kernel cannot move these, -1 on failure. A splice to
// a socket never raises a signal the process does not ignore already.
enum { NET_REFUSED = -3 };
int netpipe(int fds[2], int size);
void netpipeclose(const int fds[2]);
int netsplice(int from, int to, int n);
int nettee(int from, int to, int n);
int netpiperead(int fd, char* buf, int n);

// Bytes sent that the peer has not yet acknowledged, still in the socket's
// queue; -1 where the platform cannot tell.
long netunacked(SOCKET sock);
// Whether the system gave the connection up: a reset or an error ended it,
// or on Linux its state is closed, as after both ends were acknowledged too.
// What netunacked counts then never goes. Prints nothing.
int netfailed(SOCKET sock);

// Makes SIGPIPE harmless where it exists, then hands SIGINT, SIGTERM and a
// SIGHUP not ignored at start to handler, and on Windows the console's close
// as SIGTERM; prints its own failure line. 0 on success.
int netcatchsignals(void (*handler)(int));
// A stop is done, the server and the log finished: on Windows the console's
// close, which waits for it, may now let the process end.
void netstopdone(void);

// The system's part of waitfor(): w's socket waited for as want says, from
// what w says now. 0, or 1 with the failure printed.
int netwatch(struct watch* w, SOCKET sock, int want);
// The same for a watch that is dropped.
void netunwatch(struct watch* w);
// The wait of waitrun(), at most ms milliseconds (-1: without limit).
int netwait(struct watch** ready, int max, int ms, int stopends);

// Descriptors: the soft limit raised to the hard one, at start; the limit in
// force now (-1 where there is none); how many the process has open; and
// whether a socket, an accept or a pipe found none left since last asked.
void netraiselimit(void);
long netdescriptorlimit(void);
long netdescriptorsopen(void);
int netoutofdescriptors(void);

// Standard output, for the log. netlogwrite writes of n bytes what standard
// output takes now, without waiting: the count, NET_AGAIN when it takes
// nothing now, -1 when it failed. netlogwaitable is what a wait watches for
// room on it, INVALID_SOCKET for nothing.
int netlogwrite(const char* data, int n);
SOCKET netlogwaitable(void);

// Whether the last socket call failed only because its one connection went
// away (aborted, reset) or the call was interrupted.
int neterr_connectiongone(void);
// Whether it failed only because nothing was there to take now.
int neterr_wouldblock(void);
