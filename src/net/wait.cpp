// One wait over many sockets, each asked for what its owner needs of it.
#include "platform.h"

void waitclear(struct waitset* set) { set->count = 0; }

int waitadd(struct waitset* set, SOCKET sock, int want)
{
    if (want == 0 || sock == INVALID_SOCKET || set->count == WAITMAX) return -1;
    int i = set->count++;
    set->socks[i] = sock;
    set->want[i] = want;
    set->ready[i] = 0;
    return i;
}

int waitready(const struct waitset* set, int index, int what)
{
    // A refused waitadd gives -1, which reads here as not ready, so a caller can ask without
    // checking the index first.
    return index >= 0 && (set->ready[index] & what) != 0;
}

int waitrun(struct waitset* set, long long deadline, int stopends)
{
    for (int i = 0; i < set->count; i++) set->ready[i] = 0;
    int ms = -1;
    if (deadline >= 0) {
        // On the monotonicms clock: a deadline of 5000 at 4200 leaves 800, a passed one 0. A
        // negative deadline keeps ms at -1.
        long long left = deadline - monotonicms();
        ms = left > 0 ? (int)left : 0;
    }
    return netwait(set, ms, stopends);
}
