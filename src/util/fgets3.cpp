// The commented-line reader: the line source of the configuration file.
#include "util.h"

static int iscomment(const char* line)
{
    return line[0] == '%' || line[0] == '#' || (line[0] == '/' && line[1] == '/');
}

char* fgets3(FILE* file, char* buf, int size)
{
    if (size < 2) return NULL;

    char* line;
    do {
        line = fgets(buf, size, file);
    } while (line != NULL && iscomment(buf));

    // A failed read leaves the buffer as it was, so a "$" line read last still ends the data.
    if (buf[0] == '$') return NULL;
    return line;
}
