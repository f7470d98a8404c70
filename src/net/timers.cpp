// Timers: a heap ordered by when each comes, so that the nearest costs
// nothing to find and setting one costs the log of how many are set.
#include <stdlib.h>

#include "platform.h"

static struct {
    struct timer** heap;
    int count;
    int capacity;
} timers;

void timerinit(struct timer* t)
{
    t->at = -1;
    t->owner = NULL;
    t->index = -1;
}

static void Place(struct timer* t, int i)
{
    timers.heap[i] = t;
    t->index = i;
}

static void Up(int i)
{
    struct timer* t = timers.heap[i];
    while (i > 0 && timers.heap[(i - 1) / 2]->at > t->at) {
        Place(timers.heap[(i - 1) / 2], i);
        i = (i - 1) / 2;
    }
    Place(t, i);
}

static void Down(int i)
{
    struct timer* t = timers.heap[i];
    for (;;) {
        int child = 2 * i + 1;
        if (child >= timers.count) break;
        if (child + 1 < timers.count && timers.heap[child + 1]->at < timers.heap[child]->at) child++;
        if (timers.heap[child]->at >= t->at) break;
        Place(timers.heap[child], i);
        i = child;
    }
    Place(t, i);
}

static void Unset(struct timer* t)
{
    int i = t->index;
    t->index = -1;
    t->at = -1;
    struct timer* last = timers.heap[--timers.count];
    if (last == t) return;
    Place(last, i);
    Up(i);
    Down(last->index);
}

// Room for one more; 0, or 1 with the failure printed.
static int Grow(void)
{
    if (timers.count < timers.capacity) return 0;
    int capacity = timers.capacity > 0 ? 2 * timers.capacity : 64;
    struct timer** heap = (struct timer**)realloc(timers.heap, (size_t)capacity * sizeof(*heap));
    if (heap == NULL) {
        logline("realloc() failed.\n");
        return 1;
    }
    timers.heap = heap;
    timers.capacity = capacity;
    return 0;
}

void timerset(struct timer* t, long long at, void* owner)
{
    t->owner = owner;
    if (at == t->at) return;
    if (at < 0) {
        if (t->index >= 0) Unset(t);
        return;
    }
    if (t->index < 0) {
        if (Grow() != 0) return;
        t->at = at;
        Place(t, timers.count++);
        Up(t->index);
        return;
    }
    int later = at > t->at;
    t->at = at;
    if (later) {
        Down(t->index);
    } else {
        Up(t->index);
    }
}

long long timernext(void) { return timers.count > 0 ? timers.heap[0]->at : -1; }

void* timerdue(long long now)
{
    if (timers.count == 0 || timers.heap[0]->at > now) return NULL;
    struct timer* t = timers.heap[0];
    Unset(t);
    return t->owner;
}
