// The platform layer for Winsock 2.2.
#include <signal.h>
#include <stdio.h>

#include "net.h"
#include "platform.h"

int netstartup(void)
{
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) != 0;
}

int netcleanup(void) { return WSACleanup() != 0; }

int netclose(SOCKET sock) { return closesocket(sock); }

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

// Winsock takes a DWORD of milliseconds here, not a timeval.
int netsettimeout(SOCKET sock, int option, int ms)
{
    DWORD value = (DWORD)ms;
    return setsockopt(sock, SOL_SOCKET, option, (const char*)&value, sizeof(value));
}

// SO_REUSEADDR would let any other socket take the port over here; this
// keeps them all off it instead. Whether a restart binds over connections
// of an earlier run is then up to Windows.
int netsetportuse(SOCKET sock)
{
    BOOL on = TRUE;
    return setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, (const char*)&on, sizeof(on));
}

// Winsock's blocking calls are not interrupted by signals.
int netconnect(SOCKET sock, const struct sockaddr* address, int length) { return connect(sock, address, length); }

int netrecv(SOCKET sock, char* buf, int n) { return recv(sock, buf, n, 0); }

// Winsock raises no signal on a closed connection, and holds nothing back.
int netsend(SOCKET sock, const char* data, int n, int more)
{
    (void)more;
    return send(sock, data, n, 0);
}

// Without it, each chunk of a burst after the first would wait for the
// acknowledgement of the one before.
int netnodelay(SOCKET sock)
{
    BOOL on = TRUE;
    return setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, (const char*)&on, sizeof(on));
}

// Winsock has no flag to hold a partial segment: nothing is held here.
int nethold(SOCKET sock)
{
    (void)sock;
    return 0;
}

int netpush(SOCKET sock)
{
    (void)sock;
    return 0;
}

// Winsock has no per-call flag for this, and the socket must stay blocking:
// a zero wait answers first.
int recvnow(SOCKET sock, char* buf, int n)
{
    int ready = waitthroughstop(&sock, 1, 0);
    if (ready < 0) return -1;
    if (ready == 0) return RECV_NOTHING;
    return recv(sock, buf, n, 0);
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

// A Winsock fd_set is a counted array, so the sockets always fit whatever their values.
static int selectonce(const SOCKET* socks, int count, int ms)
{
    fd_set readable;
    FD_ZERO(&readable);
    for (int i = 0; i < count; i++) {
        if (socks[i] != INVALID_SOCKET) FD_SET(socks[i], &readable);
    }

    struct timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;

    // The first argument is ignored by Winsock.
    if (select(0, &readable, NULL, NULL, &tv) == SOCKET_ERROR) return -1;

    int mask = 0;
    for (int i = 0; i < count; i++) {
        if (socks[i] != INVALID_SOCKET && FD_ISSET(socks[i], &readable)) mask |= 1 << i;
    }
    return mask;
}

// A wait is made of selects of at most WAITSLICEMS, each of which looks at
// the sockets afresh: a wake-up the socket layer lost (wine's, say) then
// costs a slice, not a relay that never wakes. A stop request that came
// during a slice is seen at its end.
enum { WAITSLICEMS = 1000 };

static int waitfor(const SOCKET* socks, int count, int ms, int stopends)
{
    long long start = monotonicms();
    for (;;) {
        if (stopends && stoprequested()) return -1;
        long long slice = WAITSLICEMS;
        if (ms >= 0) {
            long long left = ms - (monotonicms() - start);
            if (left < slice) slice = left > 0 ? left : 0;
        }
        int ready = selectonce(socks, count, (int)slice);
        if (ready != 0) return ready;
        if (ms >= 0 && monotonicms() - start >= ms) return 0;
    }
}

int waitsockets(const SOCKET* socks, int count, int ms) { return waitfor(socks, count, ms, 1); }

int waitthroughstop(const SOCKET* socks, int count, int ms) { return waitfor(socks, count, ms, 0); }
