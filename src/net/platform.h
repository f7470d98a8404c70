// The platform layer: every difference between BSD sockets and Winsock that
// the network module's other sources would otherwise have to know.
#pragma once

#include "sockettype.h"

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

int netclose(SOCKET sock);

// Shuts both directions down; a listening socket succeeds, as on Linux.
int netshutdown(SOCKET sock);

// Shuts the sending direction down only: the peer reads the end of stream
// after everything sent before it, and the socket can still receive.
int netshutdownsend(SOCKET sock);

// Sets SO_SNDTIMEO or SO_RCVTIMEO to ms milliseconds; 0 on success.
int netsettimeout(SOCKET sock, int option, int ms);

// How a listener holds its port, set before the bind; 0 on success. POSIX
// systems let it bind over connections of an earlier run in TIME_WAIT (never
// beside another listener); Windows keeps every other socket off the port.
int netsetportuse(SOCKET sock);

// connect() bounded by the socket's send time-out; 0 on success.
int netconnect(SOCKET sock, const struct sockaddr* address, int length);

// recv() of at most n bytes with no flags: the count, 0 at the peer's end, -1 on error.
int netrecv(SOCKET sock, char* buf, int n);

// Makes SIGPIPE harmless where it exists and hands SIGINT and SIGTERM to
// handler; prints its own failure line. 0 on success.
int netcatchsignals(void (*handler)(int));

// Short sends on a connected socket go out at once, with no delay of the
// platform's own: the caller groups its sends itself. 0 on success.
int netnodelay(SOCKET sock);

// send() that never raises a signal when the peer has gone; with more set,
// it may hold a partial segment back until netpush() or a send without it
// on a socket not held. A send or receive that was only interrupted goes on
// within what is left of the socket's time-out.
int netsend(SOCKET sock, const char* data, int n, int more);
// nethold() holds back every partial segment, whichever send made it, until
// netpush(), which sends at once whatever is held. 0 on success.
int nethold(SOCKET sock);
int netpush(SOCKET sock);

// Whether the last socket call failed only because its one connection went
// away (aborted, reset) or the call was interrupted.
int neterr_connectiongone(void);

