// Preloaded into the program by the memory tests: every anonymous mmap() of
// the size named in GORVANE_MMAP_FAULT_SIZE fails with ENOMEM, as when the
// system has no memory left for a chunk; every other call is the real one.
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/mman.h>

extern "C" void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset)
{
    static const char* size = getenv("GORVANE_MMAP_FAULT_SIZE");
    if (size != nullptr && (flags & MAP_ANONYMOUS) != 0 && length == strtoul(size, nullptr, 10)) {
        errno = ENOMEM;
        return MAP_FAILED;
    }
    using MmapFn = void* (*)(void*, size_t, int, int, int, off_t);
    static MmapFn real = (MmapFn)dlsym(RTLD_NEXT, "mmap");
    return real(addr, length, prot, flags, fd, offset);
}
