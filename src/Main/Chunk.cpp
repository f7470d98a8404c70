// Chunks: a direction holds one only from the read that fills it until its
// bytes are sent, so that an idle session holds none.
#include "Main.h"

// Kept for the next reads rather than given back: making a chunk's pages
// anew costs about as much as relaying it once.
enum { CHUNKSKEPT = 8 };

static struct {
    char* chunks[CHUNKSKEPT];
    int count;
} kept;

char* chunktake(void)
{
    if (kept.count > 0) return kept.chunks[--kept.count];
    // Made whole at once: a direction that moves most batches through pipes
    // would otherwise fault a chunk's pages in one by one over its life.
    return (char*)netpages(CHUNKSIZE, 1);
}

void chunkgive(char* chunk)
{
    if (chunk == NULL) return;
    if (kept.count < CHUNKSKEPT) {
        kept.chunks[kept.count++] = chunk;
    } else {
        netfreepages(chunk, CHUNKSIZE);
    }
}
