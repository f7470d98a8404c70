// The platform layer for Winsock 2.2.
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

// Winsock raises no signal on a closed connection, and holds nothing back.
int netsend(SOCKET sock, const char* data, int n, int more)
{
    (void)more;
    return send(sock, data, n, 0);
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
    int ready = waitsockets(&sock, 1, 0);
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

int neterr_interrupted(void) { return WSAGetLastError() == WSAEINTR; }

long long monotonicms(void) { return (long long)GetTickCount64(); }

// A Winsock fd_set is a counted array, so the sockets always fit whatever their values.
int waitsockets(const SOCKET* socks, int count, int ms)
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
    int r = select(0, &readable, NULL, NULL, ms < 0 ? NULL : &tv);
    if (r == SOCKET_ERROR) return -1;

    int mask = 0;
    for (int i = 0; i < count; i++) {
        if (socks[i] != INVALID_SOCKET && FD_ISSET(socks[i], &readable)) mask |= 1 << i;
    }
    return mask;
}
