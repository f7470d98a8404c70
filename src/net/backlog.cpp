// The bytes a connection still lacks: a buffer that grows while its peer
// lags and is given back once the peer has caught up.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform.h"

size_t backlogsize(const struct backlog* b) { return b->end - b->start; }

// Taken bytes are moved out of the way only when that makes room: each byte
// is moved at most once per doubling.
int backlogadd(struct backlog* b, const char* data, size_t n)
{
    if (n == 0) return 0;
    if (b->end + n > b->capacity && b->start > 0) {
        memmove(b->data, b->data + b->start, b->end - b->start);
        b->end -= b->start;
        b->start = 0;
    }
    if (b->end + n > b->capacity) {
        size_t capacity = b->capacity ? b->capacity : n;
        while (capacity < b->end + n) capacity *= 2;
        char* grown = (char*)realloc(b->data, capacity);
        if (grown == NULL) {
            fputs("realloc() failed.\n", stdout);
            return 1;
        }
        b->data = grown;
        b->capacity = capacity;
    }
    memcpy(b->data + b->end, data, n);
    b->end += n;
    return 0;
}

int backlogsend(struct backlog* b, SOCKET sock)
{
    size_t left = backlogsize(b);
    int n = sendsome(sock, b->data + b->start, left > (1u << 30) ? 1 << 30 : (int)left);
    if (n < 0) return -1;
    b->start += (size_t)n;
    if (b->start == b->end) backlogfree(b);
    return n;
}

void backlogfree(struct backlog* b)
{
    free(b->data);
    b->data = NULL;
    b->start = b->end = b->capacity = 0;
}
