// Pieces shared by the client and server sides of the network module.
#pragma once

#include "platform.h"

// Socket-library reference and a socket as netsocket() makes them: 0, or 1
// with nothing left open and the failure printed.
int openstreamsocket(SOCKET* psock);

// Undoes openstreamsocket after a later step failed; prints nothing.
void abandonsocket(SOCKET sock);

// IPv4 endpoint from address and port texts, converted only now.
void makeendpoint(struct sockaddr_in* endpoint, const char* address, const char* port);
