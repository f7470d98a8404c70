// Preloaded into the program by the accept tests: the first accept() or
// accept4() calls fail with the errors named in GORVANE_ACCEPT_FAULTS
// (comma-separated: ECONNABORTED, ECONNRESET, EINTR, EMFILE), the later ones
// are the real call.
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

namespace {

int ErrorNamed(const char* name, size_t length)
{
    static const struct {
        const char* name;
        int error;
    } known[] = {{"ECONNABORTED", ECONNABORTED}, {"ECONNRESET", ECONNRESET}, {"EINTR", EINTR}, {"EMFILE", EMFILE}};
    for (const auto& k : known) {
        if (strlen(k.name) == length && strncmp(k.name, name, length) == 0) return k.error;
    }
    return EINVAL;
}

// The error for the next call, or 0 once the list is used up.
int NextFault()
{
    static const char* next = getenv("GORVANE_ACCEPT_FAULTS");
    if (next == nullptr || *next == '\0') return 0;
    size_t length = strcspn(next, ",");
    int error = ErrorNamed(next, length);
    next += length;
    if (*next == ',') next++;
    return error;
}

// Whether the next call fails, with errno set for it.
bool Fails()
{
    int error = NextFault();
    if (error != 0) errno = error;
    return error != 0;
}

}  // namespace

extern "C" int accept(int fd, struct sockaddr* addr, socklen_t* len)
{
    if (Fails()) return -1;
    using AcceptFn = int (*)(int, struct sockaddr*, socklen_t*);
    static AcceptFn real = (AcceptFn)dlsym(RTLD_NEXT, "accept");
    return real(fd, addr, len);
}

extern "C" int accept4(int fd, struct sockaddr* addr, socklen_t* len, int flags)
{
    if (Fails()) return -1;
    using Accept4Fn = int (*)(int, struct sockaddr*, socklen_t*, int);
    static Accept4Fn real = (Accept4Fn)dlsym(RTLD_NEXT, "accept4");
    return real(fd, addr, len, flags);
}
