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

// Shuts both directions down and closes; gives the library reference back if
// holdsreference. 0, or 1 on failure.
int releasesocket(SOCKET sock, int holdsreference);
