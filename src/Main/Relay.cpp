// The client relay: every client byte to server 1 then server 2, every
// server 1 byte back to the client, until either side goes away.
#include <string.h>

#include "Main.h"

static char chunk[CHUNKSIZE];

// Receives one chunk from `from`, records it and sends it in full to `to`
// and, when valid, `also`. 0 to go on, 1 when the relay must end.
static int RelayChunk(SOCKET from, SOCKET to, SOCKET also)
{
    memset(chunk, 0, sizeof(chunk));
    int n = recvsome(from, chunk, CHUNKSIZE);
    if (n <= 0) return 1;  // closed or failed

    RecordChunk(chunk, n);
    if (sendall(to, chunk, n) != 0) return 1;
    if (also != INVALID_SOCKET && sendall(also, chunk, n) != 0) return 1;
    return 0;
}

// Runs until something fails; every way out ends the relay the same way.
static void Relay(SOCKET cli)
{
    // Platforms disagree on what a negative wait means: refuse it here.
    if (timeout < 0) return;

    SOCKET mirror = disablecli2 ? INVALID_SOCKET : s2;
    SOCKET replies = readonly ? INVALID_SOCKET : s1;
    // At 0 an idle relay sleeps until a side speaks instead of spinning.
    int waitms = (timeout == 0) ? -1 : timeout;

    for (;;) {
        // One wait learns both sides; each cycle takes at most one chunk from
        // the client, then at most one from server 1.
        int ready = waitreadable(cli, replies, waitms);
        if (ready < 0) return;
        // Client to both servers.
        if ((ready & READABLE_A) && RelayChunk(cli, s1, mirror) != 0) return;
        // Server 1 back to the client.
        if ((ready & READABLE_B) && RelayChunk(s1, cli, INVALID_SOCKET) != 0) return;
    }
}

int handlecli(SOCKET cli, void* user)
{
    (void)user;

    if (OpenSpyFile() != 0) return 1;
    if (inittcpcli(&s1, cli1address, cli1port) != 0) {
        CloseSpyFile();
        return 1;
    }
    if (!disablecli2 && inittcpcli(&s2, cli2address, cli2port) != 0) {
        releasetcpcli(s1);
        CloseSpyFile();
        return 1;
    }

    Relay(cli);
    CleanUp();
    return 1;
}

void CleanUp(void)
{
    if (!disablecli2) releasetcpcli(s2);
    releasetcpcli(s1);
    CloseSpyFile();
}
