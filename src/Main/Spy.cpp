// Spy recording: one file per client holding both directions' chunks in the
// order they were received, as hexadecimal text or raw bytes.
#include <string.h>

#include "../util/util.h"
#include "Main.h"

enum { FILENAMESIZE = 256, IDSIZE = 64, LASTSUFFIX = 999, BYTETEXT = 3 };

// The rest of a byte's text that a failed write cut off: it goes into the
// file before any other text, so the file goes on at the start of a byte's.
static char cut[BYTETEXT];
static int cutsize;
// The bytes in the spy file, where the next write starts.
static long long spysize;

// Clients accepted within one second share a time-stamp; each still gets
// its own file, and nothing that stands at a name is ever replaced.
int OpenSpyFile(void)
{
    if (!enablespy) return 0;

    const char* stamp = strtime_fns();
    if (stamp == NULL) stamp = "notime";

    for (int suffix = 1; suffix <= LASTSUFFIX; suffix++) {
        char id[IDSIZE];
        char name[FILENAMESIZE];
        if (suffix == 1) {
            snprintf(id, sizeof(id), "%s", stamp);
        } else {
            snprintf(id, sizeof(id), "%s_%d", stamp, suffix);
        }
        snprintf(name, sizeof(name), "spy_%s.txt", id);

        int exists = 0;
        fspy = createnewfile(name, &exists);
        if (fspy != NULL) {
            // Unbuffered: what a write reports written is in the file, so a
            // failed write leaves the text at a known place.
            setvbuf(fspy, NULL, _IONBF, 0);
            cutsize = 0;
            spysize = 0;
            return 0;
        }
        if (!exists) break;
    }
    fputs("Unable to create spy file.\n", stdout);
    return 1;
}

// The count written. After a short write the file's position tells, as the
// Windows C library may count a write cut short as not written at all. A
// failure is forgotten, so the next write tries again.
static int WriteSpy(const char* data, int n)
{
    int written = (int)fwrite(data, 1, (size_t)n, fspy);
    if (written < n) {
        clearerr(fspy);
        long long at = fileposition(fspy);
        if (at >= spysize && at - spysize <= n) written = (int)(at - spysize);
    }
    spysize += written;
    return written;
}

// Whether the text of the byte that a failed write cut is whole by now.
static int CompleteCut(void)
{
    if (cutsize == 0) return 1;
    int written = WriteSpy(cut, cutsize);
    cutsize -= written;
    memmove(cut, cut + written, (size_t)cutsize);
    return cutsize == 0;
}

// A byte whose text was started counts as written: its text is completed
// before anything else, by this chunk's write or a later one.
static void RecordHex(const char* chunk, int n)
{
    static const char digits[] = "0123456789abcdef";
    char text[CHUNKSIZE * BYTETEXT];
    for (int i = 0; i < n; i++) {
        unsigned char byte = (unsigned char)chunk[i];
        text[BYTETEXT * i] = digits[byte >> 4];
        text[BYTETEXT * i + 1] = digits[byte & 0x0f];
        text[BYTETEXT * i + 2] = ' ';
    }
    int started = 0;
    if (CompleteCut()) {
        int written = WriteSpy(text, BYTETEXT * n);
        started = (written + BYTETEXT - 1) / BYTETEXT;
        cutsize = BYTETEXT * started - written;
        memcpy(cut, text + written, (size_t)cutsize);
    }
    for (int i = started; i < n; i++) fputs("fprintf() failed.\n", stdout);
}

void RecordChunk(const char* chunk, int n)
{
    if (!enablespy) return;

    if (charmode) {
        for (int i = WriteSpy(chunk, n); i < n; i++) fputs("fputc() failed.\n", stdout);
    } else {
        RecordHex(chunk, n);
    }
    if (fflush(fspy) != 0) fputs("fflush() failed.\n", stdout);
}

// A cut text that still cannot be completed loses its byte after all.
void CloseSpyFile(void)
{
    if (!enablespy || fspy == NULL) return;
    if (!CompleteCut()) fputs("fprintf() failed.\n", stdout);
    fclose(fspy);
    fspy = NULL;
}
