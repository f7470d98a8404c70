// The platform layer for BSD sockets.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <dirent.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "platform.h"

int netstartup(void) { return 0; }

int netcleanup(void) { return 0; }

// Set when a call found no descriptor left, for the server to pause accepting.
static int outofdescriptors;

static int Counted(int fd)
{
    if (fd < 0 && (errno == EMFILE || errno == ENFILE)) outofdescriptors = 1;
    return fd;
}

SOCKET netsocket(void) { return Counted(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP)); }

SOCKET netaccept(SOCKET srv, struct sockaddr* peer, socklen_t* length)
{
    return Counted(accept4(srv, peer, length, SOCK_NONBLOCK | SOCK_CLOEXEC));
}

int netoutofdescriptors(void)
{
    int out = outofdescriptors;
    outofdescriptors = 0;
    return out;
}

void netraiselimit(void)
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

long netdescriptorlimit(void)
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return -1;
    return limit.rlim_cur > LONG_MAX ? LONG_MAX : (long)limit.rlim_cur;
}

// The entries of /proc/self/fd, less ".", ".." and the one reading them.
long netdescriptorsopen(void)
{
    DIR* dir = opendir("/proc/self/fd");
    if (dir == NULL) return 0;
    long n = 0;
    while (readdir(dir) != NULL) n++;
    closedir(dir);
    return n > 3 ? n - 3 : 0;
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
        logline("mmap() failed.\n");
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

// The state alone: reading the pending error would clear it, and the next
// receive would then take a reset for an end of stream.
int netfailed(SOCKET sock)
{
    struct tcp_info info;
    socklen_t size = sizeof(info);
    return getsockopt(sock, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && info.tcpi_state == TCP_CLOSE;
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

int netreseterror(int error) { return error == ECONNRESET || error == EPIPE; }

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

// MSG_TRUNC drops a TCP socket's bytes in the kernel, writing nothing here;
// memory checkers still want the whole length to be ours, and pages never
// written cost nothing.
int netdiscard(SOCKET sock, int max)
{
    static char sink[DISCARDMAX];
    if (max > DISCARDMAX) max = DISCARDMAX;
    ssize_t r = recv(sock, sink, (size_t)max, MSG_TRUNC);
    if (r < 0) return wouldblock() ? NET_AGAIN : -1;
    return (int)r;
}

// ---- Pipes. A build for the copy path alone has none, so that it runs the
// same code as a platform without them.

int netpipe(int fds[2], int size)
{
#ifdef GORVANE_COPY_ONLY
    (void)fds;
    (void)size;
    return 1;
#else
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return 1;
    // Past the user's share of pipe pages the system gives less than asked,
    // or refuses: such a pipe is no use.
    fcntl(fds[0], F_SETPIPE_SZ, size);
    if (fcntl(fds[0], F_GETPIPE_SZ) < size) {
        netpipeclose(fds);
        return 1;
    }
    return 0;
#endif
}

void netpipeclose(const int fds[2])
{
    close(fds[0]);
    close(fds[1]);
}

static int Moved(ssize_t r)
{
    if (r >= 0) return (int)r;
    if (wouldblock()) return NET_AGAIN;
    return errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ? NET_REFUSED : -1;
}

int netsplice(int from, int to, int n)
{
    return Moved(splice(from, NULL, to, NULL, (size_t)n, SPLICE_F_MOVE | SPLICE_F_NONBLOCK));
}

int nettee(int from, int to, int n) { return Moved(tee(from, to, (size_t)n, SPLICE_F_NONBLOCK)); }

int netpiperead(int fd, char* buf, int n) { return Moved(read(fd, buf, (size_t)n)); }

// ---- Standard output, for the log. Its open file description is shared
// with the shell and whoever else holds it, so its flags stay as they are;
// each way below waits for nothing all the same.

// A terminal's own open file description, non-blocking: a terminal reports
// room as soon as it has any, maybe less than a write holds, and a blocking
// write then waits for its reader. Opened once per terminal; -1 where that
// failed.
static int terminal = -1;
static dev_t terminaldevice;
static int terminalopened;

static int ownterminal(dev_t device)
{
    if (!terminalopened || device != terminaldevice) {
        if (terminal >= 0) close(terminal);
        terminal = open("/proc/self/fd/1", O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        terminaldevice = device;
        terminalopened = 1;
    }
    return terminal;
}

enum { LOGSEND, LOGOWN, LOGPOLLED };

// How the log writes to standard output, and to which descriptor.
static int logway(int* fd)
{
    struct stat st;
    *fd = 1;
    if (fstat(1, &st) != 0) return LOGPOLLED;
    if (S_ISSOCK(st.st_mode)) return LOGSEND;
    if (S_ISCHR(st.st_mode) && isatty(1) && ownterminal(st.st_rdev) >= 0) {
        *fd = terminal;
        return LOGOWN;
    }
    return LOGPOLLED;
}

// A pipe that poll finds writable has a free page, which a write of at most
// PIPE_BUF bytes fills without waiting (unless another process writing to
// the same pipe fills it in between); a regular file or a device such as
// /dev/null takes what it is given at once.
static ssize_t pollwrite(const char* data, int n)
{
    struct pollfd out = {1, POLLOUT, 0};
    int r = poll(&out, 1, 0);
    if (r == 0) errno = EAGAIN;
    if (r <= 0) return -1;
    return write(1, data, (size_t)(n < PIPE_BUF ? n : PIPE_BUF));
}

int netlogwrite(const char* data, int n)
{
    int fd;
    ssize_t r;
    switch (logway(&fd)) {
    case LOGSEND:
        r = send(fd, data, (size_t)n, MSG_DONTWAIT | MSG_NOSIGNAL);
        break;
    case LOGOWN:
        r = write(fd, data, (size_t)n);
        break;
    default:
        r = pollwrite(data, n);
    }
    if (r < 0) return wouldblock() ? NET_AGAIN : -1;
    // A write that takes nothing and says no more would be waited on forever.
    return r > 0 ? (int)r : -1;
}

SOCKET netlogwaitable(void)
{
    int fd;
    logway(&fd);
    return fd;
}

int neterr_wouldblock(void) { return errno == EAGAIN || errno == EWOULDBLOCK; }

int neterr_connectiongone(void)
{
    return errno == ECONNABORTED || errno == ECONNRESET || errno == EINTR || errno == EPROTO || wouldblock();
}

// A stop signal's handler also writes a byte into this pipe, which every wait
// that a stop ends looks at: a request made just before the wait began still
// ends it at once.
static int stoppipe[2] = {-1, -1};
static int epollfd = -1;
// The stop pipe's place in the wait's set, whichever of the two came first.
static struct watch stopwatch;

static void WatchStop(void)
{
    if (epollfd < 0 || stoppipe[0] < 0) return;
    struct epoll_event event = {};
    event.events = EPOLLIN;
    event.data.ptr = &stopwatch;
    epoll_ctl(epollfd, EPOLL_CTL_ADD, stoppipe[0], &event);
}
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
// away must not end the process. No SA_RESTART: a stop must end a wait. A
// SIGHUP ignored at start stays ignored: whoever started the program (nohup,
// a service manager) asked it to outlive its terminal.
int netcatchsignals(void (*handler)(int))
{
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (sigaction(SIGPIPE, &ignore, NULL) != 0) {
        logline("sigaction() failed.\n");
        return 1;
    }
    if (pipe2(stoppipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        logline("pipe() failed.\n");
        return 1;
    }
    WatchStop();
    stophandler = handler;
    struct sigaction stop = {};
    stop.sa_handler = onstopsignal;
    sigemptyset(&stop.sa_mask);
    struct sigaction hangup;
    if (sigaction(SIGINT, &stop, NULL) != 0 || sigaction(SIGTERM, &stop, NULL) != 0 ||
        sigaction(SIGHUP, NULL, &hangup) != 0 ||
        (hangup.sa_handler != SIG_IGN && sigaction(SIGHUP, &stop, NULL) != 0)) {
        logline("sigaction() failed.\n");
        return 1;
    }
    return 0;
}

void netstopdone(void) {}

// ---- The wait: epoll, level-triggered, so that a socket is reported for as
// long as it is ready, and the cost of a wait does not grow with sockets
// that have nothing to say. A socket waited for nothing leaves the set: epoll
// reports a hang-up whatever it was asked.

static int Epoll(void)
{
    if (epollfd >= 0) return epollfd;
    epollfd = epoll_create1(EPOLL_CLOEXEC);
    if (epollfd < 0) {
        logline("epoll_create1() failed.\n");
        return -1;
    }
    WatchStop();
    return epollfd;
}

int netwatch(struct watch* w, SOCKET sock, int want)
{
    int ep = Epoll();
    if (ep < 0) return 1;
    struct epoll_event event = {};
    event.events = ((want & WANTREAD) ? (uint32_t)EPOLLIN : 0) | ((want & WANTWRITE) ? (uint32_t)EPOLLOUT : 0);
    event.data.ptr = w;
    int op = want == 0 ? EPOLL_CTL_DEL : w->want == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    // A regular file or /dev/null, which epoll does not take, never lacks
    // room; and what was not taken needs no taking out.
    if (epoll_ctl(ep, op, sock, &event) == 0 || errno == EPERM || op == EPOLL_CTL_DEL) return 0;
    logline("epoll_ctl() failed.\n");
    return 1;
}

// Out of the set at once: a socket that stays open, or one the watch moves
// away from, would otherwise still be reported as the watch's.
void netunwatch(struct watch* w)
{
    struct epoll_event event = {};
    if (epollfd >= 0) epoll_ctl(epollfd, EPOLL_CTL_DEL, w->sock, &event);
}

// Drained, so that a stop seen once is not reported again.
static void DrainStop(void)
{
    char bytes[64];
    while (read(stoppipe[0], bytes, sizeof(bytes)) > 0) {
    }
}

// A hang-up or an error is ready for whatever was asked: the receive or send
// then reports it.
static int Ready(uint32_t got)
{
    int ready = 0;
    if (got & (EPOLLIN | EPOLLHUP | EPOLLERR)) ready |= WANTREAD;
    if (got & (EPOLLOUT | EPOLLHUP | EPOLLERR)) ready |= WANTWRITE;
    return ready;
}

int netwait(struct watch** ready, int max, int ms, int stopends)
{
    int ep = Epoll();
    if (ep < 0) return -1;
    struct epoll_event events[WAITREADYMAX];
    if (max > WAITREADYMAX) max = WAITREADYMAX;
    // A stop that an earlier wait drained from the pipe still ends this one at once.
    if (stopends && stoprequested()) return -1;
    long long start = monotonicms();
    int r;
    for (;;) {
        int left = ms;
        if (ms > 0) {
            long long rest = ms - (monotonicms() - start);
            left = rest > 0 ? (int)rest : 0;
        }
        r = epoll_wait(ep, events, max, left);
        if (stopends && stoprequested()) return -1;
        if (r >= 0 || errno != EINTR) break;
    }
    if (r < 0) return -1;

    int n = 0;
    for (int i = 0; i < r; i++) {
        struct watch* w = (struct watch*)events[i].data.ptr;
        if (w == &stopwatch) {
            DrainStop();
            continue;
        }
        w->ready = Ready(events[i].events) & w->want;
        if (w->ready != 0) ready[n++] = w;
    }
    return n;
}
