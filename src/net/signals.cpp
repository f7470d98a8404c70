// Stop requests: SIGINT, SIGTERM and SIGHUP (a closed terminal) set a flag
// that the waits and the relay look at, and the process ends by the same
// signal once the server is down.
#include <signal.h>

#include "platform.h"

static volatile sig_atomic_t stopsignal;
// Set before the flag, so whoever sees the flag sees the time.
static volatile long long stopat;

// The clock is safe to read in a handler, as Windows' own thread is.
static void requeststop(int sig)
{
    if (stopsignal == 0) stopat = monotonicms();
    stopsignal = sig;
}

int setupsignals(void) { return netcatchsignals(requeststop); }

int stoprequested(void) { return stopsignal != 0; }

long long stoptime(void) { return stopsignal != 0 ? stopat : 0; }

void endbystopsignal(void)
{
    int sig = stopsignal;
    if (sig == 0) return;
    netstopdone();
    signal(sig, SIG_DFL);
    raise(sig);
}
