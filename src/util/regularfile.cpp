// Opening a file for reading only when it is a regular file: a directory, a
// FIFO or a device at the name is as good as no file.
#include <fcntl.h>
#include <sys/stat.h>

#include "util.h"

#ifdef _WIN32
#include <io.h>

FILE* openregularfile(const char* name)
{
    FILE* file = fopen(name, "r");
    if (file == NULL) return NULL;
    struct _stat st;
    if (_fstat(_fileno(file), &st) == 0 && (st.st_mode & _S_IFMT) == _S_IFREG) return file;
    fclose(file);
    return NULL;
}
#else
#include <unistd.h>

// Without blocking, so that a FIFO with no writer cannot hold the open; the
// flag changes nothing for reading a regular file.
FILE* openregularfile(const char* name)
{
    int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return NULL;
    struct stat st;
    FILE* file = NULL;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) file = fdopen(fd, "r");
    if (file == NULL) close(fd);
    return file;
}
#endif
