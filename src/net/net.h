// TCP endpoints: outgoing connections, a listening socket, the single-client
// server loop, and the two primitives the relay needs. Every function prints
// its own failure line; callers only test the status (0 ok, 1 failure, 2 time-out).
#pragma once

#include "sockettype.h"

typedef int (*clienthandler)(SOCKET cli, void* user);

int setsockettimeouts(SOCKET sock, int ms);

int inittcpcli(SOCKET* psock, const char* address, const char* port);
int sendall(SOCKET sock, const char* data, int n);
// sendall() for data the caller follows at once with more: the platform may
// hold a partial segment back to fill it. What is held goes out with the next
// sendall(), with the connection's end, or at once by pushsends(), after which
// the platform adds no delay of its own to the socket's short sends.
int sendallmore(SOCKET sock, const char* data, int n);
int pushsends(SOCKET sock);
int releasetcpcli(SOCKET sock);

int inittcpsrv(SOCKET* psock, const char* address, const char* port, int backlog, int ms);
int waitforcli(SOCKET srv, SOCKET* pcli, int ms);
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

// Readiness of a and b (b may be INVALID_SOCKET) after waiting at most ms
// milliseconds, or without limit when ms is negative: a mask of READABLE_A and
// READABLE_B, 0 when the time ran out, -1 when the wait failed or a stop was
// requested (then at once, without waiting). Prints nothing.
enum { READABLE_A = 1, READABLE_B = 2 };
int waitreadable(SOCKET a, SOCKET b, int ms);

// One receive of at most n bytes: the count, 0 when the peer closed, -1 on error.
// Prints nothing.
int recvsome(SOCKET sock, char* buf, int n);

// One receive of at most n bytes that never waits: the count, 0 when the peer
// closed, -1 on error, RECV_NOTHING when no byte has arrived. Prints nothing.
enum { RECV_NOTHING = -2 };
int recvnow(SOCKET sock, char* buf, int n);
