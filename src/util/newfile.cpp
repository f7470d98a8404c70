// Exclusive creation of a new file: never truncates what stands at the name,
// never follows a link, and writes bytes unchanged. And the position of a
// file, which Windows' long cannot hold beyond 2 GiB.
#include <errno.h>
#include <fcntl.h>

#include "util.h"

#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>

FILE* createnewfile(const char* name, int* exists)
{
    *exists = 0;
    int fd = _open(name, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0) {
        *exists = (errno == EEXIST);
        return NULL;
    }
    FILE* file = _fdopen(fd, "wb");
    if (file == NULL) _close(fd);
    return file;
}

long long fileposition(FILE* file) { return _ftelli64(file); }
#else
#include <unistd.h>

FILE* createnewfile(const char* name, int* exists)
{
    *exists = 0;
    int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        *exists = (errno == EEXIST);
        return NULL;
    }
    FILE* file = fdopen(fd, "wb");
    if (file == NULL) close(fd);
    return file;
}

long long fileposition(FILE* file) { return (long long)ftello(file); }
#endif
