// The listening side: the listener, and the accept of each client with its
// name and line.
#include <stdio.h>

#include "endpoint.h"

enum { HOSTTEXTSIZE = 1025, SERVICETEXTSIZE = 32 };

int inittcpsrv(SOCKET* psock, const char* address, const char* port, int backlog)
{
    if (openstreamsocket(psock) != 0) return 1;

    if (netsetportuse(*psock) != 0) {
        logline("setsockopt() failed.\n");
        abandonsocket(*psock);
        return 1;
    }

    struct sockaddr_in endpoint;
    makeendpoint(&endpoint, address, port);
    if (bind(*psock, (struct sockaddr*)&endpoint, sizeof(endpoint)) != 0) {
        logline("bind() failed.\n");
        abandonsocket(*psock);
        return 1;
    }
    if (listen(*psock, backlog) != 0) {
        logline("listen() failed.\n");
        abandonsocket(*psock);
        return 1;
    }
    return 0;
}

int acceptcli(SOCKET srv, SOCKET* pcli, char name[CLIENTNAMESIZE])
{
    *pcli = INVALID_SOCKET;
    struct sockaddr_storage peer;
    socklen_t peerlen = sizeof(peer);
    SOCKET cli = netaccept(srv, (struct sockaddr*)&peer, &peerlen);
    if (cli == INVALID_SOCKET) {
        if (netoutofdescriptors()) return 3;
        // Nobody is left waiting: the last of a batch.
        if (neterr_wouldblock()) return 2;
        // Read before the line is printed, which may change it.
        int gone = neterr_connectiongone();
        // Windows hands a connection reset before it was accepted to accept
        // as a failure: so goes the twin of a refused connection to ourselves.
        if (gone && owntwin(NULL)) return 2;
        logline("accept() failed.\n");
        // One client resetting early must not stop the server for everyone.
        return gone ? 2 : 1;
    }
    // The twin of a connection of ours to ourselves, which was refused.
    if (peer.ss_family == AF_INET && owntwin((const struct sockaddr_in*)&peer)) {
        netclose(cli);
        return 2;
    }
    // Without them the client is still served, only less well.
    netnodelay(cli);
    netoobinline(cli);

    char host[HOSTTEXTSIZE];
    char service[SERVICETEXTSIZE];
    if (getnameinfo((struct sockaddr*)&peer, peerlen, host, sizeof(host), service, sizeof(service),
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        logline("getnameinfo() failed.\n");
        netclose(cli);
        return 1;
    }
    *pcli = cli;
    snprintf(name, CLIENTNAMESIZE, "%s:%s", host, service);
    logprintf("Accepted connection from host %s and port %s.\n", host, service);
    return 0;
}

// A listener has nothing on its way to drain.
int releasetcpsrv(SOCKET srv)
{
    if (netshutdown(srv) != 0) logline("shutdown() failed.\n");
    return closetcp(srv, 1);
}
