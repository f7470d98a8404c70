// Spy recording: one file per client holding both directions' chunks in the
// order they were received, as hexadecimal text or raw bytes.
#include "../util/util.h"
#include "Main.h"

enum { FILENAMESIZE = 256, IDSIZE = 64, LASTSUFFIX = 999 };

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
        if (fspy != NULL) return 0;
        if (!exists) break;
    }
    fputs("Unable to create spy file.\n", stdout);
    return 1;
}

// The chunk is collected in the stream's buffer and written by one flush.
void RecordChunk(const char* chunk, int n)
{
    if (!enablespy) return;

    if (charmode) {
        for (int i = (int)fwrite(chunk, 1, (size_t)n, fspy); i < n; i++) fputs("fputc() failed.\n", stdout);
    } else {
        static const char digits[] = "0123456789abcdef";
        char text[CHUNKSIZE * 3];
        for (int i = 0; i < n; i++) {
            unsigned char byte = (unsigned char)chunk[i];
            text[3 * i] = digits[byte >> 4];
            text[3 * i + 1] = digits[byte & 0x0f];
            text[3 * i + 2] = ' ';
        }
        // A byte whose text was not written whole counts as failed.
        int written = (int)fwrite(text, 1, (size_t)(3 * n), fspy) / 3;
        for (int i = written; i < n; i++) fputs("fprintf() failed.\n", stdout);
    }
    if (fflush(fspy) != 0) fputs("fflush() failed.\n", stdout);
}

void CloseSpyFile(void)
{
    if (!enablespy || fspy == NULL) return;
    fclose(fspy);
    fspy = NULL;
}
