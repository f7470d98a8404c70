// The platform layer for BSD sockets.
#include <errno.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "net.h"
#include "platform.h"

int netstartup(void) { return 0; }

int netcleanup(void) { return 0; }

int netclose(SOCKET sock) { return close(sock); }

int netshutdown(SOCKET sock) { return shutdown(sock, SHUT_RDWR); }

int netshutdownsend(SOCKET sock) { return shutdown(sock, SHUT_WR); }

int netsettimeout(SOCKET sock, int option, int ms)
{
    struct timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return setsockopt(sock, SOL_SOCKET, option, &tv, sizeof(tv));
}

int netsend(SOCKET sock, const char* data, int n, int more)
{
    return (int)send(sock, data, (size_t)n, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
}

// TCP_NODELAY sends at once whatever MSG_MORE held, and keeps Nagle's delay
// off the short sends that follow: the caller groups its sends itself.
int netpush(SOCKET sock)
{
    int on = 1;
    return setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

// A per-call flag: the socket itself stays blocking for every other call.
int recvnow(SOCKET sock, char* buf, int n)
{
    ssize_t r = recv(sock, buf, (size_t)n, MSG_DONTWAIT);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return RECV_NOTHING;
    return (int)r;
}

int neterr_connectiongone(void)
{
    return errno == ECONNABORTED || errno == ECONNRESET || errno == EINTR;
}

int neterr_interrupted(void) { return errno == EINTR; }

long long monotonicms(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

// poll, not select: any descriptor value is safe, however many are open.
int waitsockets(const SOCKET* socks, int count, int ms)
{
    // Every entry given is set: poll fills in only those, and leaves out the
    // negative ones, INVALID_SOCKET among them.
    struct pollfd fds[WAITMAX] = {};
    if (count > WAITMAX) return -1;
    for (int i = 0; i < count; i++) {
        fds[i].fd = socks[i];
        fds[i].events = POLLIN;
    }

    if (poll(fds, (nfds_t)count, ms < 0 ? -1 : ms) < 0) return -1;

    // A hang-up or an error is readable too: the receive then reports it.
    int mask = 0;
    for (int i = 0; i < count; i++) {
        if (fds[i].revents & POLLNVAL) return -1;
        if (fds[i].revents) mask |= 1 << i;
    }
    return mask;
}
