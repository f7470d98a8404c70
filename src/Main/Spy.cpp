// Spy recording: one file per client holding both directions' chunks in the
// order they were received, as hexadecimal text or raw bytes.
#include <stdlib.h>
#include <string.h>

#include "../util/util.h"
#include "Main.h"

enum { FILENAMESIZE = 256, IDSIZE = 64, BYTETEXT = SPYBYTETEXT };

// A chunk's hexadecimal text, for every session in turn: it is written out
// before the next chunk is recorded. Made at the first chunk.
static char* hextext;

// The time-stamp of the last file made and the suffix it took, so that the
// sessions of one second count on from there.
static char laststamp[IDSIZE];
static long lastsuffix;

// Clients accepted within one second share a time-stamp; each still gets
// its own file, and nothing that stands at a name is ever replaced.
int OpenSpyFile(struct spyfile* spy)
{
    memset(spy, 0, sizeof(*spy));
    if (!enablespy) return 0;

    const char* stamp = strtime_fns();
    if (stamp == NULL) stamp = "notime";
    long suffix = strcmp(stamp, laststamp) == 0 ? lastsuffix + 1 : 1;

    for (;; suffix++) {
        char id[IDSIZE];
        char name[FILENAMESIZE];
        if (suffix == 1) {
            snprintf(id, sizeof(id), "%s", stamp);
        } else {
            snprintf(id, sizeof(id), "%s_%ld", stamp, suffix);
        }
        snprintf(name, sizeof(name), "spy_%s.txt", id);

        int exists = 0;
        spy->file = createnewfile(name, &exists);
        if (spy->file != NULL) {
            snprintf(laststamp, sizeof(laststamp), "%s", stamp);
            lastsuffix = suffix;
            // Unbuffered: what a write reports written is in the file, so a
            // failed write leaves the text at a known place.
            setvbuf(spy->file, NULL, _IONBF, 0);
            return 0;
        }
        if (!exists) break;
    }
    logline("Unable to create spy file.\n");
    return 1;
}

// The count written. After a short write the file's position tells, as the
// Windows C library may count a write cut short as not written at all. A
// failure is forgotten, so the next write tries again.
static int WriteSpy(struct spyfile* spy, const char* data, int n)
{
    int written = (int)fwrite(data, 1, (size_t)n, spy->file);
    if (written < n) {
        clearerr(spy->file);
        long long at = fileposition(spy->file);
        if (at >= spy->size && at - spy->size <= n) written = (int)(at - spy->size);
    }
    spy->size += written;
    return written;
}

// Whether the text of the byte that a failed write cut is whole by now.
static int CompleteCut(struct spyfile* spy)
{
    if (spy->cutsize == 0) return 1;
    int written = WriteSpy(spy, spy->cut, spy->cutsize);
    spy->cutsize -= written;
    memmove(spy->cut, spy->cut + written, (size_t)spy->cutsize);
    return spy->cutsize == 0;
}

// Each byte's text, with a spare fourth byte: one 4-byte copy per byte,
// which the next byte's overwrites, is several times faster than three
// stores of computed digits.
struct HexTable {
    char text[256][4];
    constexpr HexTable() : text()
    {
        const char digits[] = "0123456789abcdef";
        for (int b = 0; b < 256; b++) {
            text[b][0] = digits[b >> 4];
            text[b][1] = digits[b & 0x0f];
            text[b][2] = ' ';
        }
    }
};
static constexpr HexTable hex;

// A byte whose text was started counts as written: its text is completed
// before anything else, by this chunk's write or a later one. A chunk that
// misses bytes prints one line, however many it misses.
static void RecordHex(struct spyfile* spy, const char* chunk, int n)
{
    if (hextext == NULL) hextext = (char*)malloc((size_t)CHUNKSIZE * BYTETEXT + 1);
    if (hextext == NULL) {
        logline("fprintf() failed.\n");
        return;
    }
    char* text = hextext;
    for (int i = 0; i < n; i++) memcpy(text + BYTETEXT * i, hex.text[(unsigned char)chunk[i]], 4);
    int started = 0;
    if (CompleteCut(spy)) {
        int written = WriteSpy(spy, text, BYTETEXT * n);
        started = (written + BYTETEXT - 1) / BYTETEXT;
        spy->cutsize = BYTETEXT * started - written;
        memcpy(spy->cut, text + written, (size_t)spy->cutsize);
    }
    if (started < n) logline("fprintf() failed.\n");
}

void RecordChunk(struct spyfile* spy, const char* chunk, int n)
{
    if (spy->file == NULL) return;

    if (charmode) {
        if (WriteSpy(spy, chunk, n) < n) logline("fputc() failed.\n");
    } else {
        RecordHex(spy, chunk, n);
    }
    if (fflush(spy->file) != 0) logline("fflush() failed.\n");
}

// A cut text that still cannot be completed loses its byte after all.
void CloseSpyFile(struct spyfile* spy)
{
    if (spy->file == NULL) return;
    if (!CompleteCut(spy)) logline("fprintf() failed.\n");
    fclose(spy->file);
    spy->file = NULL;
}
