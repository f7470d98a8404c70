// Socket set-up and release shared by outgoing connections, the listener and
// accepted clients.
#include <stdio.h>
#include <string.h>

#include "../util/util.h"
#include "endpoint.h"
#include "net.h"

int openstreamsocket(SOCKET* psock, int ms)
{
    if (netstartup() != 0) {
        fputs("WSAStartup() failed.\n", stdout);
        return 1;
    }
    *psock = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (*psock == INVALID_SOCKET) {
        fputs("socket() failed.\n", stdout);
        netcleanup();
        return 1;
    }
    if (setsockettimeouts(*psock, ms) != 0) {
        fputs("setsockettimeouts() failed.\n", stdout);
        abandonsocket(*psock);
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

int releasesocket(SOCKET sock, int holdsreference)
{
    if (netshutdown(sock) != 0) fputs("shutdown() failed.\n", stdout);
    if (netclose(sock) != 0) {
        fputs("closesocket() failed.\n", stdout);
        return 1;
    }
    if (holdsreference && netcleanup() != 0) return 1;
    return 0;
}
