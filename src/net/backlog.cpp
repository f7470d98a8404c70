// The bytes a connection still lacks: blocks that grow in number while its
// peer lags, each given back once it has been sent.
#include <string.h>

#include "platform.h"

// Blocks come straight from the system, so that each is given back to it
// once sent, whatever the allocator would keep.
static const size_t PAGE = 4096;

// A backlog that has grown this far takes blocks of this size, their pages
// made in one call: behind a shadow reading 20 MiB/s, a page fault every
// 4 KiB held a 48 MiB upload to 780 MiB/s, the call to 1000 (bench/README.md).
static const size_t BIGBLOCK = 2 << 20;

struct backlogblock {
    struct backlogblock* next;
    size_t start;     // the first byte not yet taken
    size_t end;       // where the next byte goes
    size_t capacity;  // bytes of data the block holds, after this header
};

// What every backlog of the process holds, and the copies waiting in pipes
// instead, for the budget of server 2's copies.
static size_t totalheld;

// One-page blocks given back are kept for the next, up to KEPTPAGES: a
// shadow's copies held a moment take one each time, and a page straight
// from the system costs two system calls and a fault. Through 1,000
// redis-benchmark connections nearly every session holds one: with 64
// kept, mapping and unmapping took 11 % of the relay's processor time.
enum { KEPTPAGES = 1024 };
static struct {
    struct backlogblock* blocks[KEPTPAGES];
    int count;
} kept;

size_t backlogtotal(void) { return totalheld; }

void backlogpiped(long n) { totalheld += (size_t)n; }

static char* Data(struct backlogblock* block) { return (char*)(block + 1); }

static size_t Size(const struct backlogblock* block) { return sizeof(struct backlogblock) + block->capacity; }

size_t backlogsize(const struct backlog* b) { return b->size; }

// Blocks double with the backlog, up to BIGBLOCK: a chunk's remainder costs
// one small block, a long lag big ones. One block takes the n bytes whole.
static size_t BlockSize(size_t lacking, size_t n)
{
    size_t total = lacking < BIGBLOCK ? lacking : BIGBLOCK;
    if (total < sizeof(struct backlogblock) + n) total = sizeof(struct backlogblock) + n;
    return (total + PAGE - 1) / PAGE * PAGE;
}

static size_t TailRoom(const struct backlog* b) { return b->tail != NULL ? b->tail->capacity - b->tail->end : 0; }

size_t backlogneed(const struct backlog* b, size_t n)
{
    size_t room = TailRoom(b);
    return n <= room ? 0 : BlockSize(b->size + room, n - room);
}

static struct backlogblock* Pages(size_t total)
{
    if (total == PAGE && kept.count > 0) return kept.blocks[--kept.count];
    return (struct backlogblock*)netpages(total, total >= BIGBLOCK);
}

static struct backlogblock* NewBlock(struct backlog* b, size_t n)
{
    size_t total = BlockSize(b->size, n);
    struct backlogblock* block = Pages(total);
    if (block == NULL) return NULL;
    block->next = NULL;
    block->start = block->end = 0;
    block->capacity = total - sizeof(struct backlogblock);
    b->held += total;
    totalheld += total;
    return block;
}

int backlogadd(struct backlog* b, const char* data, size_t n)
{
    while (n > 0) {
        struct backlogblock* tail = b->tail;
        if (tail == NULL || tail->end == tail->capacity) {
            tail = NewBlock(b, n);
            if (tail == NULL) return 1;
            if (b->tail != NULL) {
                b->tail->next = tail;
            } else {
                b->head = tail;
            }
            b->tail = tail;
        }
        size_t part = tail->capacity - tail->end;
        if (part > n) part = n;
        memcpy(Data(tail) + tail->end, data, part);
        tail->end += part;
        b->size += part;
        data += part;
        n -= part;
    }
    return 0;
}

static void FreeHead(struct backlog* b)
{
    struct backlogblock* head = b->head;
    b->head = head->next;
    if (b->head == NULL) b->tail = NULL;
    b->held -= Size(head);
    totalheld -= Size(head);
    if (Size(head) == PAGE && kept.count < KEPTPAGES) {
        kept.blocks[kept.count++] = head;
    } else {
        netfreepages(head, Size(head));
    }
}

int backlogsend(struct backlog* b, SOCKET sock)
{
    if (b->head == NULL) return 0;
    struct backlogblock* head = b->head;
    int n = sendsome(sock, Data(head) + head->start, (int)(head->end - head->start));
    if (n < 0) return -1;
    head->start += (size_t)n;
    b->size -= (size_t)n;
    if (head->start == head->end) FreeHead(b);
    return n;
}

void backlogfree(struct backlog* b)
{
    while (b->head != NULL) FreeHead(b);
    b->size = 0;
}
