// The client relay: every client byte to server 1 then server 2, every
// server 1 byte back to the client, until either side goes away.
#include <string.h>

#include "Main.h"

static char chunk[CHUNKSIZE];

// Sends the chunk whole. A full chunk is usually followed at once by another,
// so it may wait in the platform to share a segment with the next; a short
// one ends a burst and goes out with everything held before it.
static int SendChunk(SOCKET to, int n)
{
    return n == CHUNKSIZE ? sendallmore(to, chunk, n) : sendall(to, chunk, n);
}

// Receives one chunk from `from`, records it and sends it in full to `to`
// and, when valid, `also`. Unless a wait has just reported `from` readable,
// the receive itself asks whether anything arrived. The count relayed, 0 when
// nothing had arrived, -1 when the relay must end.
static int RelayChunk(SOCKET from, SOCKET to, SOCKET also, int waited)
{
    memset(chunk, 0, sizeof(chunk));
    int n = waited ? recvsome(from, chunk, CHUNKSIZE) : recvnow(from, chunk, CHUNKSIZE);
    if (n == RECV_NOTHING) return 0;
    if (n <= 0) return -1;  // closed or failed

    RecordChunk(chunk, n);
    if (SendChunk(to, n) != 0) return -1;
    if (also != INVALID_SOCKET && SendChunk(also, n) != 0) return -1;
    return n;
}

// Notes whether `side` may have data held after relaying n bytes: a full
// chunk may be held, and any other send takes what was held along. Whether
// the chunk was full.
static int NoteChunk(int* held, int side, int n)
{
    if (n == CHUNKSIZE) *held |= side;
    else if (n > 0) *held &= ~side;
    return n == CHUNKSIZE;
}

// Nothing may stay held while the relay waits: the peers would wait with it.
static int PushHeld(int* held, SOCKET cli, SOCKET mirror)
{
    if (*held & READABLE_A) {
        if (pushsends(s1) != 0) return 1;
        if (mirror != INVALID_SOCKET && pushsends(mirror) != 0) return 1;
    }
    if ((*held & READABLE_B) && pushsends(cli) != 0) return 1;
    *held = 0;
    return 0;
}

// Once server 1 has answered, the client and server 1 are in a conversation
// whose next message usually follows within microseconds: at timeout 0 the
// wait then polls that long before it sleeps, which spares waking up from a
// sleep. A one-way stream never polls, and an idle relay sleeps.
enum { CONVERSATIONPOLLS = 64 };

// The next wait's time-out in milliseconds: the setting, or at timeout 0
// a zero-time poll while *polls has some left, else -1 (without limit).
static int WaitMs(int* polls)
{
    if (timeout != 0) return timeout;
    if (*polls == 0) return -1;
    (*polls)--;
    return 0;
}

// Runs until something fails; every way out ends the relay the same way.
static void Relay(SOCKET cli)
{
    // Platforms disagree on what a negative wait means: refuse it here.
    if (timeout < 0) return;

    SOCKET mirror = disablecli2 ? INVALID_SOCKET : s2;
    SOCKET replies = readonly ? INVALID_SOCKET : s1;
    int both = READABLE_A | (replies != INVALID_SOCKET ? READABLE_B : 0);

    // A full chunk means more is probably queued, so the next cycle skips the
    // wait and asks both sides with receives that do not wait: they find out
    // what the wait would have reported, without its system call. A short
    // chunk drained its side, so the cycle after it waits again.
    int full = 0;
    // READABLE_A: data may be held for the servers, READABLE_B: for the client.
    // Both start held: the push before the first wait also stops the platform
    // delaying any send of its own accord, so only full chunks are ever held.
    int held = READABLE_A | READABLE_B;
    int talking = 0;
    int polls = 0;
    for (;;) {
        // A stop ends the session between chunks, also while full ones skip the wait.
        if (stoprequested()) return;
        // One wait learns both sides; each cycle takes at most one chunk from
        // the client, then at most one from server 1.
        int waited = !full;
        int ready = both;
        if (waited) {
            if (held && PushHeld(&held, cli, mirror) != 0) return;
            int ms = WaitMs(&polls);
            if (ms < 0) talking = 0;  // the conversation has paused
            ready = waitreadable(cli, replies, ms);
            if (ready < 0) return;
        }
        full = 0;
        // Client to both servers.
        if (ready & READABLE_A) {
            int n = RelayChunk(cli, s1, mirror, waited);
            if (n < 0) return;
            full |= NoteChunk(&held, READABLE_A, n);
            if (n > 0 && talking) polls = CONVERSATIONPOLLS;
        }
        // Server 1 back to the client.
        if (ready & READABLE_B) {
            int n = RelayChunk(s1, cli, INVALID_SOCKET, waited);
            if (n < 0) return;
            full |= NoteChunk(&held, READABLE_B, n);
            if (n > 0) {
                talking = 1;
                polls = CONVERSATIONPOLLS;
            }
        }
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
