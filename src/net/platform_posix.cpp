// The platform layer for BSD sockets.
#include <errno.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include "platform.h"

int netstartup(void) { return 0; }

int netcleanup(void) { return 0; }

SOCKET netsocket(void) { return socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP); }

SOCKET netaccept(SOCKET srv, struct sockaddr* peer, socklen_t* length)
{
    return accept4(srv, peer, length, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

int netclose(SOCKET sock) { return close(sock); }

void netreset(SOCKET sock)
{
    struct linger abort = {1, 0};
    setsockopt(sock, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
    close(sock);
}

int netshutdown(SOCKET sock) { return shutdown(sock, SHUT_RDWR); }

int netshutdownsend(SOCKET sock) { return shutdown(sock, SHUT_WR); }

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

void* netpages(size_t size, int populate)
{
    void* pages = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) {
        fputs("mmap() failed.\n", stdout);
        return NULL;
    }
    // Only advice: without it the pages come by faults.
    if (populate) madvise(pages, size, MADV_POPULATE_WRITE);
    return pages;
}

void netfreepages(void* pages, size_t size) { munmap(pages, size); }

long netunacked(SOCKET sock)
{
    int n = 0;
    return ioctl(sock, SIOCOUTQ, &n) == 0 ? n : -1;
}

// An interrupted connect goes on in the background, as one under way does.
int netconnect(SOCKET sock, const struct sockaddr* address, int length)
{
    if (connect(sock, address, (socklen_t)length) == 0) return 0;
    return errno == EINPROGRESS || errno == EINTR ? 1 : -1;
}

int netconnecterror(SOCKET sock)
{
    int error = 0;
    socklen_t size = sizeof(error);
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
    return error;
}

int netnodelay(SOCKET sock)
{
    int on = 1;
    return setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

int netoobinline(SOCKET sock)
{
    int on = 1;
    return setsockopt(sock, SOL_SOCKET, SO_OOBINLINE, &on, sizeof(on));
}

// An interrupted call moved nothing: the next wait comes back to it.
static int wouldblock(void) { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

int netsend(SOCKET sock, const char* data, int n)
{
    ssize_t r = send(sock, data, (size_t)n, MSG_NOSIGNAL);
    if (r < 0) return wouldblock() ? NET_AGAIN : -1;
    return (int)r;
}

int netrecv(SOCKET sock, char* buf, int n)
{
    ssize_t r = recv(sock, buf, (size_t)n, 0);
    if (r < 0) return wouldblock() ? NET_AGAIN : -1;
    return (int)r;
}

int neterr_connectiongone(void)
{
    return errno == ECONNABORTED || errno == ECONNRESET || errno == EINTR || errno == EPROTO || wouldblock();
}

// A stop signal's handler also writes a byte into this pipe, which every wait
// that a stop ends looks at: a request made just before the wait began still
// ends it at once.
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

// SIGPIPE first: whatever fails after it, a reader of the log that goes
// away must not end the process. No SA_RESTART: a stop must end a wait.
int netcatchsignals(void (*handler)(int))
{
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (sigaction(SIGPIPE, &ignore, NULL) != 0) {
        fputs("sigaction() failed.\n", stdout);
        return 1;
    }
    if (pipe2(stoppipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        fputs("pipe() failed.\n", stdout);
        return 1;
    }
    stophandler = handler;
    struct sigaction stop = {};
    stop.sa_handler = onstopsignal;
    sigemptyset(&stop.sa_mask);
    if (sigaction(SIGINT, &stop, NULL) != 0 || sigaction(SIGTERM, &stop, NULL) != 0) {
        fputs("sigaction() failed.\n", stdout);
        return 1;
    }
    return 0;
}

// poll, not select: any descriptor value is safe, however many are open.
// With stopends the stop pipe joins the wait, in the entry after the last.
int netwait(struct waitset* set, int ms, int stopends)
{
    struct pollfd fds[WAITMAX + 1];
    int count = set->count;
    for (int i = 0; i < count; i++) {
        fds[i].fd = set->socks[i];
        fds[i].events = (short)(((set->want[i] & WANTREAD) ? POLLIN : 0) | ((set->want[i] & WANTWRITE) ? POLLOUT : 0));
        fds[i].revents = 0;
    }
    if (stopends && stoppipe[0] >= 0) {
        fds[count].fd = stoppipe[0];
        fds[count].events = POLLIN;
        fds[count].revents = 0;
        count++;
    }

    long long start = monotonicms();
    int r;
    for (;;) {
        int left = ms;
        if (ms > 0) {
            long long rest = ms - (monotonicms() - start);
            left = rest > 0 ? (int)rest : 0;
        }
        r = poll(fds, (nfds_t)count, left);
        if (stopends && stoprequested()) return -1;
        if (r >= 0 || errno != EINTR) break;
    }
    if (r < 0) return -1;

    // A hang-up or an error is ready for whatever was asked: the receive or
    // send then reports it.
    for (int i = 0; i < set->count; i++) {
        short got = fds[i].revents;
        if (got & POLLNVAL) return -1;
        int ready = 0;
        if (got & (POLLIN | POLLHUP | POLLERR)) ready |= WANTREAD;
        if (got & (POLLOUT | POLLHUP | POLLERR)) ready |= WANTWRITE;
        set->ready[i] = ready & set->want[i];
    }
    return r > 0;
}
