// Stop requests: SIGINT and SIGTERM set a flag that the waits and the relay
// look at, and the process ends by the same signal once the server is down.
#include <signal.h>

#include "net.h"
#include "platform.h"

static volatile sig_atomic_t stopsignal;

static void requeststop(int sig) { stopsignal = sig; }

int setupsignals(void) { return netcatchsignals(requeststop); }

int stoprequested(void) { return stopsignal != 0; }

void endbystopsignal(void)
{
    int sig = stopsignal;
    if (sig == 0) return;
    signal(sig, SIG_DFL);
    raise(sig);
}
