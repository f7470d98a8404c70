// Preloaded into the program by the watch tests: every epoll_ctl() that adds
// the first connection accepted on the port named in GORVANE_WATCH_FAULT_PORT
// fails with ENOSPC, as while the user's epoll watches are used up; every
// other call is the real one.
#include <dlfcn.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Whether fd is that connection: a connected socket whose own end is on the
// port (a listener has no peer, the program's connections to servers have
// ports of their own), with the first such one's peer.
bool Refused(int fd)
{
    static const char* port = getenv("GORVANE_WATCH_FAULT_PORT");
    static uint16_t refusedPeer = 0;
    if (port == nullptr) return false;
    sockaddr_in own = {}, peer = {};
    socklen_t ownLength = sizeof(own), peerLength = sizeof(peer);
    // Straight to the system: a MemorySanitizer program's own getsockname()
    // would take this library's lengths, which it never saw set, for unset.
    if (syscall(SYS_getsockname, fd, (sockaddr*)&own, &ownLength) != 0 || own.sin_family != AF_INET) return false;
    if (ntohs(own.sin_port) != atoi(port) || syscall(SYS_getpeername, fd, (sockaddr*)&peer, &peerLength) != 0) {
        return false;
    }
    if (refusedPeer == 0) refusedPeer = ntohs(peer.sin_port);
    return ntohs(peer.sin_port) == refusedPeer;
}

}  // namespace

extern "C" int epoll_ctl(int epfd, int op, int fd, struct epoll_event* event)
{
    if (op == EPOLL_CTL_ADD && Refused(fd)) {
        errno = ENOSPC;
        return -1;
    }
    using EpollCtlFn = int (*)(int, int, int, struct epoll_event*);
    static EpollCtlFn real = (EpollCtlFn)dlsym(RTLD_NEXT, "epoll_ctl");
    return real(epfd, op, fd, event);
}
