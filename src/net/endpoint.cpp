// Socket set-up shared by outgoing connections and the listener.
#include <string.h>

#include "../util/util.h"
#include "endpoint.h"

int openstreamsocket(SOCKET* psock)
{
    if (netstartup() != 0) {
        logline("WSAStartup() failed.\n");
        return 1;
    }
    *psock = netsocket();
    if (*psock == INVALID_SOCKET) {
        logline("socket() failed.\n");
        netcleanup();
        return 1;
    }
    return 0;
}

void abandonsocket(SOCKET sock)
{
    netclose(sock);
    netcleanup();
}

void makeendpoint(struct sockaddr_in* endpoint, const char* address, const char* port)
{
    // Text that is not a number is port 0; the number is cut to its low 16 bits.
    int32_t number = 0;
    scanint32(port, &number);

    memset(endpoint, 0, sizeof(*endpoint));
    endpoint->sin_family = AF_INET;
    endpoint->sin_addr.s_addr = inet_addr(address);
    endpoint->sin_port = htons((uint16_t)number);
}
