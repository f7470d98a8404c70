// The standard streams at start: a program started with one of them closed
// must not hand its number to the first file or socket it opens.
#include "util.h"

#ifdef _WIN32
// The C library keeps descriptors 0-2 taken even when started without them,
// and sockets are not C library descriptors: nothing can take their place.
void openstdstreams(void) {}
#else
#include <errno.h>
#include <fcntl.h>

// Failing that, the program goes on as it was started: there is nowhere to
// say so, since the stream that would carry the line may be the one missing.
void openstdstreams(void)
{
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number, which is fd: those below it are open by now.
        open("/dev/null", O_RDWR);
    }
}
#endif
