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

static int socketerror(SOCKET sock)
{
    int error = 0;
    int size = sizeof(error);
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, (char*)&error, &size) != 0) return WSAGetLastError();
    return error;
}

// Windows may clear the error once it was read, as a wait may have done:
// a connect that failed has no peer either.
int netconnecterror(SOCKET sock)
{
    int error = socketerror(sock);
    if (error != 0) return error;
    struct sockaddr_in peer;
    int length = sizeof(peer);
    return getpeername(sock, (struct sockaddr*)&peer, &length) == 0 ? 0 : WSAGetLastError();
}

void* netpages(size_t size, int populate)
{
    (void)populate;
    void* pages = VirtualAlloc(NULL, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (pages == NULL) logline("VirtualAlloc() failed.\n");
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

// Standard output is written through at once, waiting as long as it takes,
// as it always was here: a wait of WSAPoll cannot watch a console or a pipe.
// The socket error is kept, as callers may still read it.
int netlogwrite(const char* data, int n)
{
    int error = WSAGetLastError();
    size_t written = fwrite(data, 1, (size_t)n, stdout);
    int flushed = fflush(stdout);
    WSASetLastError(error);
    return written == (size_t)n && flushed == 0 ? n : -1;
}

SOCKET netlogwaitable(void) { return INVALID_SOCKET; }

// wine fails the accept of a connection reset in the backlog as not connected,
// where Windows says reset; a client gone before the accept leaves nothing to take.
int neterr_connectiongone(void)
{
    int e = WSAGetLastError();
    return e == WSAECONNABORTED || e == WSAECONNRESET || e == WSAEINTR || e == WSAENOTCONN || e == WSAEWOULDBLOCK;
}

long long monotonicms(void) { return (long long)GetTickCount64(); }

// The C library runs the handler on a thread of its own when Ctrl-C comes;
// a wait sees the request at the end of its slice. There is no SIGPIPE.
int netcatchsignals(void (*handler)(int))
{
    if (signal(SIGINT, handler) == SIG_ERR || signal(SIGTERM, handler) == SIG_ERR) {
        logline("signal() failed.\n");
        return 1;
    }
    return 0;
}

// Entries asked for room are looked at each slice of this, else of the
// longer one: a wait cannot tell a connect under way from a send waiting
// for room, and either may have news that WSAPoll does not report.
enum { WAITSLICEMS = 1000, ROOMSLICEMS = 100 };

static int slicems(const struct waitset* set)
{
    for (int i = 0; i < set->count; i++) {
        if (set->want[i] & WANTWRITE) return ROOMSLICEMS;
    }
    return WAITSLICEMS;
}

// WSAPoll, not select: select lists a socket once per set it is in, and
// wine's server fails on a socket listed twice. A hang-up is readable (the
// receive reads the end) but no room: an entry asked only for room that
// WSAPoll reports hung up, as it then does at once whatever it was asked, is
// set aside for the rest of the wait. 1 ready, 0 not, -1 failed.
static int pollonce(struct waitset* set, int aside[], int ms)
{
    WSAPOLLFD fds[WAITMAX];
    int entry[WAITMAX];
    ULONG count = 0;
    for (int i = 0; i < set->count; i++) {
        if (aside[i]) continue;
        fds[count].fd = set->socks[i];
        fds[count].events = (SHORT)(((set->want[i] & WANTREAD) ? POLLRDNORM : 0) | ((set->want[i] & WANTWRITE) ? POLLWRNORM : 0));
        fds[count].revents = 0;
        entry[count++] = i;
    }
    if (WSAPoll(fds, count, ms) == SOCKET_ERROR) return -1;

    int any = 0;
    for (ULONG k = 0; k < count; k++) {
        int i = entry[k];
        SHORT got = fds[k].revents;
        if (got & POLLNVAL) return -1;
        int ready = 0;
        if (got & (POLLRDNORM | POLLHUP | POLLERR)) ready |= WANTREAD;
        if (got & (POLLWRNORM | POLLERR)) ready |= WANTWRITE;
        set->ready[i] = ready & set->want[i];
        if ((got & POLLHUP) && set->ready[i] == 0) aside[i] = 1;
        any |= set->ready[i] != 0;
    }
    return any;
}

// Room at the entries set aside, by select's write set alone, so that each
// socket is listed once. 1 some, 0 none, -1 failed.
static int roomaside(struct waitset* set, const int aside[], int ms)
{
    fd_set writable;
    FD_ZERO(&writable);
    for (int i = 0; i < set->count; i++) {
        if (aside[i]) FD_SET(set->socks[i], &writable);
    }
    struct timeval wait = {ms / 1000, (ms % 1000) * 1000};
    if (select(0, NULL, &writable, NULL, &wait) == SOCKET_ERROR) return -1;
    int any = 0;
    for (int i = 0; i < set->count; i++) {
        if (aside[i] && FD_ISSET(set->socks[i], &writable)) {
            set->ready[i] = WANTWRITE;
            any = 1;
        }
    }
    return any;
}

static int countaside(const struct waitset* set, const int aside[])
{
    int n = 0;
    for (int i = 0; i < set->count; i++) n += aside[i];
    return n;
}

// One slice: WSAPoll for the entries it can wait for, then a look at the
// room of those set aside; select alone when all are. 1, 0 or -1 as above.
static int waitslice(struct waitset* set, int aside[], int ms)
{
    if (set->count == 0) {
        // An empty set makes the poll fail: the slice is slept instead.
        Sleep((DWORD)ms);
        return 0;
    }
    if (countaside(set, aside) == set->count) return roomaside(set, aside, ms);
    int ready = pollonce(set, aside, ms);
    if (ready < 0 || countaside(set, aside) == 0) return ready;
    int room = roomaside(set, aside, 0);
    return room < 0 ? -1 : (ready | room);
}

// WSAPoll before Windows 10 2004 never reports a failed connect, and select
// would report it in a set of its own: an entry asked for room whose socket
// holds an error is ready for all it was asked, as a failed socket is.
// Looked at when nothing else was ready.
static int failedaskingroom(struct waitset* set)
{
    int any = 0;
    for (int i = 0; i < set->count; i++) {
        if ((set->want[i] & WANTWRITE) && socketerror(set->socks[i]) != 0) {
            set->ready[i] = set->want[i];
            any = 1;
        }
    }
    return any;
}

// A wait is made of slices, each of which looks at the sockets afresh: a
// wake-up the socket layer lost (wine's, say) then costs a slice, not a
// relay that never wakes. A stop request that came during a slice is seen
// at its end.
int netwait(struct waitset* set, int ms, int stopends)
{
    int aside[WAITMAX] = {0};
    long long start = monotonicms();
    int most = slicems(set);
    for (;;) {
        if (stopends && stoprequested()) return -1;
        long long slice = most;
        if (ms >= 0) {
            long long left = ms - (monotonicms() - start);
            if (left < slice) slice = left > 0 ? left : 0;
        }
        int ready = waitslice(set, aside, (int)slice);
        if (ready == 0) ready = failedaskingroom(set);
        if (ready != 0) return ready;
        if (ms >= 0 && monotonicms() - start >= ms) return 0;
    }
}
