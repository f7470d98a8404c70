// One wait over every socket of the process, each watched for what its
// owner waits of it.
#include "platform.h"

void watchinit(struct watch* w)
{
    w->sock = INVALID_SOCKET;
    w->want = 0;
    w->ready = 0;
    w->owner = NULL;
    w->index = -1;
}

int waitfor(struct watch* w, SOCKET sock, int want, void* owner)
{
    w->owner = owner;
    if (sock == w->sock && want == w->want) return 0;
    if (sock != w->sock) waitdrop(w);
    // A socket waited for nothing was never in the wait.
    if (want != w->want && netwatch(w, sock, want) != 0) return 1;
    w->sock = sock;
    w->want = want;
    return 0;
}

void waitdrop(struct watch* w)
{
    if (w->want != 0) netunwatch(w);
    w->sock = INVALID_SOCKET;
    w->want = 0;
    w->ready = 0;
}

int waitrun(struct watch** ready, int max, long long deadline, int stopends)
{
    int ms = -1;
    if (deadline >= 0) {
        long long left = deadline - monotonicms();
        ms = left > 0 ? (int)left : 0;
    }
    return netwait(ready, max, ms, stopends);
}
