// The platform layer for BSD sockets.
#include <errno.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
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

// Only connections in TIME_WAIT are passed over: Linux still refuses a port
// that another socket listens on, whatever its options.
int netsetportuse(SOCKET sock)
{
    int on = 1;
    return setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
}

long long monotonicms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// What is left of limit milliseconds counted from start, never below 0;
// -1 (no limit) when limit is negative.
static int msleft(long long start, long long limit)
{
    if (limit < 0) return -1;
    long long left = limit - (monotonicms() - start);
    return left > 0 ? (int)left : 0;
}

// The socket's time-out for option in milliseconds, -1 when it has none.
static long long timeoutms(SOCKET sock, int option)
{
    struct timeval tv = {0, 0};
    socklen_t length = sizeof(tv);
    if (getsockopt(sock, SOL_SOCKET, option, &tv, &length) != 0) return -1;
    long long ms = (long long)tv.tv_sec * 1000 + tv.tv_usec / 1000;
    return ms > 0 ? ms : -1;
}

typedef ssize_t (*transfer)(SOCKET sock, char* data, size_t n, int flags);

static ssize_t sendcall(SOCKET sock, char* data, size_t n, int flags) { return send(sock, data, n, flags); }

static ssize_t recvcall(SOCKET sock, char* data, size_t n, int flags) { return recv(sock, data, n, flags); }

// On a socket with a time-out, Linux fails a send or receive that waits with
// EINTR when the process is stopped and resumed (Ctrl-Z and fg, a container
// pause) or takes a signal. Nothing was moved then: the call is made again
// with the time-out cut to what the interrupted ones left, which is put back
// afterwards.
static ssize_t uninterrupted(transfer call, int option, SOCKET sock, char* data, size_t n, int flags)
{
    long long start = monotonicms();
    ssize_t r = call(sock, data, n, flags);
    if (r >= 0 || errno != EINTR) return r;

    long long limit = timeoutms(sock, option);
    do {
        int left = msleft(start, limit);
        if (left == 0) {
            errno = EAGAIN;  // as the time-out itself reports
            r = -1;
            break;
        }
        if (left > 0 && netsettimeout(sock, option, left) != 0) break;
        r = call(sock, data, n, flags);
    } while (r < 0 && errno == EINTR);

    int error = errno;
    if (limit > 0) netsettimeout(sock, option, (int)limit);
    errno = error;
    return r;
}

int netsend(SOCKET sock, const char* data, int n, int more)
{
    int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
    return (int)uninterrupted(sendcall, SO_SNDTIMEO, sock, (char*)data, (size_t)n, flags);
}

int netrecv(SOCKET sock, char* buf, int n) { return (int)uninterrupted(recvcall, SO_RCVTIMEO, sock, buf, (size_t)n, 0); }

// An interrupted connect goes on in the background, and repeating it only
// reports that it is in progress: wait until the socket is writable within
// the connect's time (the send time-out, as for connect itself), then take
// the connect's own result.
int netconnect(SOCKET sock, const struct sockaddr* address, int length)
{
    long long start = monotonicms();
    if (connect(sock, address, (socklen_t)length) == 0) return 0;
    if (errno != EINTR) return -1;

    long long limit = timeoutms(sock, SO_SNDTIMEO);
    struct pollfd fd = {sock, POLLOUT, 0};
    int r;
    do {
        r = poll(&fd, 1, msleft(start, limit));
    } while (r < 0 && errno == EINTR);
    if (r == 0) errno = ETIMEDOUT;
    if (r <= 0) return -1;

    int error = 0;
    socklen_t size = sizeof(error);
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return -1;
    errno = error;
    return error == 0 ? 0 : -1;
}

int netnodelay(SOCKET sock)
{
    int on = 1;
    return setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

// MSG_MORE holds a segment back only from the send that queued it: an
// acknowledgement coming in, or the kernel's own work after an earlier
// segment left, sends a partial one at once under TCP_NODELAY. TCP_CORK holds
// it from all of them.
static int setcork(SOCKET sock, int on) { return setsockopt(sock, IPPROTO_TCP, TCP_CORK, &on, sizeof(on)); }

int nethold(SOCKET sock) { return setcork(sock, 1); }

// Under TCP_NODELAY, taking the cork off sends everything held, what
// MSG_MORE held too.
int netpush(SOCKET sock) { return setcork(sock, 0); }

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

// A stop signal's handler also writes a byte into this pipe, which every wait
// that a stop ends looks at: a request made just before the wait began still
// ends it at once, and a wait costs no call but its poll.
static int stoppipe[2] = {-1, -1};
static void (*stophandler)(int);

static void onstopsignal(int sig)
{
    int saved = errno;
    stophandler(sig);
    // A full pipe is readable already.
    ssize_t ignored = write(stoppipe[1], "", 1);
    (void)ignored;
    errno = saved;
}

// No SA_RESTART: a stop must end a wait, not resume it.
int netcatchsignals(void (*handler)(int))
{
    if (pipe2(stoppipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        fputs("pipe() failed.\n", stdout);
        return 1;
    }
    stophandler = handler;
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction stop = {};
    stop.sa_handler = onstopsignal;
    sigemptyset(&stop.sa_mask);
    if (sigaction(SIGPIPE, &ignore, NULL) != 0 || sigaction(SIGINT, &stop, NULL) != 0 ||
        sigaction(SIGTERM, &stop, NULL) != 0) {
        fputs("sigaction() failed.\n", stdout);
        return 1;
    }
    return 0;
}

// poll() over count entries that any interrupt only resumes, within the time
// left. With stopends, a stop request ends it instead (-1): the stop pipe
// then joins the wait, in the entry after the last, which fds has room for.
static int pollresumed(struct pollfd* fds, nfds_t count, int ms, int stopends)
{
    if (stopends && stoprequested()) return -1;
    if (stopends && ms != 0 && stoppipe[0] >= 0) {
        fds[count].fd = stoppipe[0];
        fds[count].events = POLLIN;
        count++;
    }
    long long start = monotonicms();
    for (;;) {
        int r = poll(fds, count, msleft(start, ms));
        if (stopends && stoprequested()) return -1;
        if (r >= 0 || errno != EINTR) return r;
    }
}

// poll, not select: any descriptor value is safe, however many are open.
static int waitfor(const SOCKET* socks, int count, int ms, int stopends)
{
    // Every entry given is set: poll fills in only those, and leaves out the
    // negative ones, INVALID_SOCKET among them. One more for the stop pipe.
    struct pollfd fds[WAITMAX + 1] = {};
    if (count > WAITMAX) return -1;
    for (int i = 0; i < count; i++) {
        fds[i].fd = socks[i];
        fds[i].events = POLLIN;
    }

    if (pollresumed(fds, (nfds_t)count, ms < 0 ? -1 : ms, stopends) < 0) return -1;

    // A hang-up or an error is readable too: the receive then reports it.
    int mask = 0;
    for (int i = 0; i < count; i++) {
        if (fds[i].revents & POLLNVAL) return -1;
        if (fds[i].revents) mask |= 1 << i;
    }
    return mask;
}

int waitsockets(const SOCKET* socks, int count, int ms) { return waitfor(socks, count, ms, 1); }

int waitthroughstop(const SOCKET* socks, int count, int ms) { return waitfor(socks, count, ms, 0); }
