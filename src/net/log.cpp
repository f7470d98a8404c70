// The log: lines for standard output wait in a fixed queue until it takes
// them, so that a reader that stops reading never holds up the loop.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "platform.h"

// What waits is text[start, end). One byte more than the queue holds takes
// the NUL that formatting ends with.
static struct {
    char text[LOGQUEUESIZE + 1];
    int start;
    int end;
    unsigned long lost;  // lines dropped since the last one queued
} queue;
// Standard output in the wait.
static struct watch out = {INVALID_SOCKET, 0, 0, NULL, -1};
// What every line starts with, before ": ", or NULL.
static const char* session;

static int waiting(void) { return queue.end - queue.start; }

static void drop(void)
{
    queue.start = queue.end = 0;
    queue.lost = 0;
}

// Room for n more bytes after what waits, which moves to the front when that
// makes it: the place, or NULL when they do not fit.
static char* room(int n)
{
    if (n > LOGQUEUESIZE - queue.end && queue.start > 0) {
        memmove(queue.text, queue.text + queue.start, (size_t)waiting());
        queue.end -= queue.start;
        queue.start = 0;
    }
    return n <= LOGQUEUESIZE - queue.end ? queue.text + queue.end : NULL;
}

// Once all that waited has gone out, the count of the lines lost goes first.
static void tellloss(void)
{
    if (queue.lost == 0 || waiting() > 0) return;
    queue.start = 0;
    queue.end = snprintf(queue.text, sizeof(queue.text), "%lu lines lost.\n", queue.lost);
    queue.lost = 0;
}

// Writes what standard output takes now; a failure drops what waits, so
// that a broken output is never waited on.
static void flush(void)
{
    for (;;) {
        tellloss();
        if (waiting() == 0) return;
        int n = netlogwrite(queue.text + queue.start, waiting());
        if (n == NET_AGAIN) return;
        if (n < 0) {
            drop();
            return;
        }
        queue.start += n;
        if (queue.start == queue.end) queue.start = queue.end = 0;
    }
}

// The line goes after what waits, whole, or is counted as lost: so is every
// line while earlier ones are being lost.
static void add(const char* format, va_list args)
{
    va_list again;
    va_copy(again, args);
    int n = vsnprintf(NULL, 0, format, args);
    int prefix = session != NULL ? (int)strlen(session) + 2 : 0;
    if (n >= 0) {
        char* at = queue.lost == 0 ? room(prefix + n) : NULL;
        if (at == NULL) {
            queue.lost++;
        } else {
            if (prefix > 0) snprintf(at, (size_t)prefix + 1, "%s: ", session);
            vsnprintf(at + prefix, (size_t)n + 1, format, again);
            queue.end += prefix + n;
        }
    }
    va_end(again);
}

void logprintf(const char* format, ...)
{
    int saved = errno;
    va_list args;
    va_start(args, format);
    add(format, args);
    va_end(args);
    flush();
    errno = saved;
}

void logline(const char* line) { logprintf("%s", line); }

const char* logsession(const char* name)
{
    const char* before = session;
    session = name;
    return before;
}

// Where standard output is is asked only while lines wait for it.
void logwait(void)
{
    if (waiting() > 0) {
        waitfor(&out, netlogwaitable(), WANTWRITE, NULL);
    } else if (out.want != 0) {
        waitfor(&out, out.sock, 0, NULL);
    }
}

void logserve(void) { flush(); }

void logfinish(void)
{
    long long deadline = monotonicms() + STOPMS;
    for (;;) {
        logwait();
        if (waiting() == 0) break;
        struct watch* ready[1];
        int r = waitrun(ready, 1, deadline, 0);
        if (r < 0 || (r == 0 && monotonicms() >= deadline)) break;
        flush();
    }
    drop();
    waitdrop(&out);
}
