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

// A connect just started to the server loop's own port may be to ourselves,
// and its twin may reach our queue before the connect is looked at: it is
// kept from the start, to be turned away.
void connectstarted(SOCKET sock, const struct sockaddr_in* to);
// Whether a connection just made is to the server loop's own listener, on
// any address of this machine.
int connectedtoself(SOCKET sock);
// Whether an accepted client is such a twin, which is then forgotten; for
// NULL, whether one is kept, which is forgotten as the one that went away.
int owntwin(const struct sockaddr_in* peer);
