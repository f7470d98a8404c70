// Pieces shared by the client and server sides of the network module.
#pragma once

#include "platform.h"

// Socket-library reference, IPv4 TCP socket, send and receive time-outs:
// 0, or 1 with nothing left open and the failure printed.
int openstreamsocket(SOCKET* psock, int ms);

// Undoes openstreamsocket after a later step failed; prints nothing.
void abandonsocket(SOCKET sock);

// IPv4 endpoint from address and port texts, converted only now.
void makeendpoint(struct sockaddr_in* endpoint, const char* address, const char* port);

// Closes; gives the library reference back if holdsreference. 0, or 1 on failure.
int closeendpoint(SOCKET sock, int holdsreference);

// A connection on its way to its orderly end.
struct ending {
    SOCKET sock;
    int sendended;       // our end of stream is already on its way: no second shutdown
    int holdsreference;  // an outgoing connection's socket-library reference goes with it
};

// Ends our sending side of every connection not ended yet, in the order
// given, then reads and throws away what the peers send, all in one wait,
// until each has ended its side or RELEASEMS have passed. At most WAITMAX
// connections; closes nothing.
void endconnections(struct ending* conns, int count);

// Ends one connection in order, closes it and gives its reference back.
int releaseending(struct ending conn);
