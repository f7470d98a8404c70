// The platform layer for Winsock 2.2.
#include <signal.h>
#include <stdio.h>

#include "platform.h"

#ifndef WSA_FLAG_NO_HANDLE_INHERIT
#define WSA_FLAG_NO_HANDLE_INHERIT 0x80
#endif

int netstartup(void)
{
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) != 0;
}

int netcleanup(void) { return WSACleanup() != 0; }

static int setnonblocking(SOCKET sock)
{
    u_long on = 1;
    return ioctlsocket(sock, FIONBIO, &on);
}

SOCKET netsocket(void)
{
    SOCKET sock = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, NULL, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (sock != INVALID_SOCKET && setnonblocking(sock) != 0) {
        closesocket(sock);
        return INVALID_SOCKET;
    }
    return sock;
}

SOCKET netaccept(SOCKET srv, struct sockaddr* peer, socklen_t* length)
{
    SOCKET sock = accept(srv, peer, length);
    if (sock == INVALID_SOCKET) return sock;
    if (setnonblocking(sock) != 0 || !SetHandleInformation((HANDLE)sock, HANDLE_FLAG_INHERIT, 0)) {
        int error = WSAGetLastError();
        closesocket(sock);
        WSASetLastError(error);
        return INVALID_SOCKET;
    }
    return sock;
}

int netclose(SOCKET sock) { return closesocket(sock); }

void netreset(SOCKET sock)
{
    struct linger abort = {1, 0};
    setsockopt(sock, SOL_SOCKET, SO_LINGER, (const char*)&abort, sizeof(abort));
    closesocket(sock);
}

// Winsock calls a listener not connected; Linux shuts it down without complaint.
int netshutdown(SOCKET sock)
{
    if (shutdown(sock, SD_BOTH) == 0) return 0;
    if (WSAGetLastError() != WSAENOTCONN) return -1;
    BOOL listening = FALSE;
    int length = sizeof(listening);
    if (getsockopt(sock, SOL_SOCKET, SO_ACCEPTCONN, (char*)&listening, &length) != 0) return -1;
    return listening ? 0 : -1;
}

int netshutdownsend(SOCKET sock) { return shutdown(sock, SD_SEND); }

// SO_REUSEADDR would let any other socket take the port over here; this
// keeps them all off it instead. Whether a restart binds over connections
// of an earlier run is then up to Windows.
int netsetportuse(SOCKET sock)
{
    BOOL on = TRUE;
    return setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, (const char*)&on, sizeof(on));
}

int netconnect(SOCKET sock, const struct sockaddr* address, int length)
{
    if (connect(sock, address, length) == 0) return 0;
    return WSAGetLastError() == WSAEWOULDBLOCK ? 1 : -1;
}

int netconnecterror(SOCKET sock)
{
    int error = 0;
    int size = sizeof(error);
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, (char*)&error, &size) != 0) return WSAGetLastError();
    return error;
}

void* netpages(size_t size, int populate)
{
    (void)populate;
    void* pages = VirtualAlloc(NULL, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (pages == NULL) fputs("VirtualAlloc() failed.\n", stdout);
    return pages;
}

void netfreepages(void* pages, size_t size)
{
    (void)size;
    VirtualFree(pages, 0, MEM_RELEASE);
}

long netunacked(SOCKET sock)
{
    (void)sock;
    return -1;
}

// Without it, each segment of a burst after the first would wait for the
// acknowledgement of the one before.
int netnodelay(SOCKET sock)
{
    BOOL on = TRUE;
    return setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, (const char*)&on, sizeof(on));
}

int netoobinline(SOCKET sock)
{
    BOOL on = TRUE;
    return setsockopt(sock, SOL_SOCKET, SO_OOBINLINE, (const char*)&on, sizeof(on));
}

// Winsock raises no signal on a closed connection.
int netsend(SOCKET sock, const char* data, int n)
{
    int r = send(sock, data, n, 0);
    if (r == SOCKET_ERROR) return WSAGetLastError() == WSAEWOULDBLOCK ? NET_AGAIN : -1;
    return r;
}

int netrecv(SOCKET sock, char* buf, int n)
{
    int r = recv(sock, buf, n, 0);
    if (r == SOCKET_ERROR) return WSAGetLastError() == WSAEWOULDBLOCK ? NET_AGAIN : -1;
    return r;
}

// wine fails the accept of a connection reset in the backlog as not connected,
// where Windows says reset.
int neterr_connectiongone(void)
{
    int e = WSAGetLastError();
    return e == WSAECONNABORTED || e == WSAECONNRESET || e == WSAEINTR || e == WSAENOTCONN;
}

long long monotonicms(void) { return (long long)GetTickCount64(); }

// The C library runs the handler on a thread of its own when Ctrl-C comes;
// a wait sees the request at the end of its slice. There is no SIGPIPE.
int netcatchsignals(void (*handler)(int))
{
    if (signal(SIGINT, handler) == SIG_ERR || signal(SIGTERM, handler) == SIG_ERR) {
        fputs("signal() failed.\n", stdout);
        return 1;
    }
    return 0;
}

// WSAPoll, not select: select lists a socket once per set it is in, and
// wine's server fails on a socket listed twice. A connect that fails shows
// as an error or a hang-up.
static int pollonce(struct waitset* set, int ms)
{
    WSAPOLLFD fds[WAITMAX];
    for (int i = 0; i < set->count; i++) {
        fds[i].fd = set->socks[i];
        fds[i].events = (SHORT)(((set->want[i] & WANTREAD) ? POLLRDNORM : 0) | ((set->want[i] & WANTWRITE) ? POLLWRNORM : 0));
        fds[i].revents = 0;
    }
    int r = WSAPoll(fds, (ULONG)set->count, ms);
    if (r == SOCKET_ERROR) return -1;

    for (int i = 0; i < set->count; i++) {
        SHORT got = fds[i].revents;
        if (got & POLLNVAL) return -1;
        int ready = 0;
        if (got & (POLLRDNORM | POLLHUP | POLLERR)) ready |= WANTREAD;
        if (got & (POLLWRNORM | POLLHUP | POLLERR)) ready |= WANTWRITE;
        set->ready[i] = ready & set->want[i];
    }
    return r > 0;
}

// A wait is made of polls of at most WAITSLICEMS, each of which looks at
// the sockets afresh: a wake-up the socket layer lost (wine's, say) then
// costs a slice, not a relay that never wakes. A stop request that came
// during a slice is seen at its end.
enum { WAITSLICEMS = 1000 };

int netwait(struct waitset* set, int ms, int stopends)
{
    long long start = monotonicms();
    for (;;) {
        if (stopends && stoprequested()) return -1;
        long long slice = WAITSLICEMS;
        if (ms >= 0) {
            long long left = ms - (monotonicms() - start);
            if (left < slice) slice = left > 0 ? left : 0;
        }
        // An empty set makes the poll fail: the slice is slept instead.
        int ready = set->count > 0 ? pollonce(set, (int)slice) : (Sleep((DWORD)slice), 0);
        if (ready != 0) return ready;
        if (ms >= 0 && monotonicms() - start >= ms) return 0;
    }
}
