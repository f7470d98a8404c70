// The commented-line reader: the line source of the configuration file.
#include "util.h"

// One whole line of the file, up to and including its line feed: its first
// size - 1 characters go into buf, terminated, and the rest is read and
// dropped; *second is its second character (EOF when it has none). Returns
// buf, or NULL when nothing was left to read (buf untouched) or reading failed.
static char* readline(FILE* file, char* buf, int size, int* second)
{
    int kept = 0;
    int length = 0;
    int c = EOF;
    *second = EOF;
    while ((c = getc(file)) != EOF) {
        if (length == 1) *second = c;
        length++;
        if (kept < size - 1) buf[kept++] = (char)c;
        if (c == '\n') break;
    }
    if (length == 0 || (c == EOF && ferror(file))) return NULL;
    buf[kept] = '\0';
    return buf;
}

// Decided by the line's first characters, whatever the size of the buffer.
static int iscomment(const char* line, int second)
{
    return line[0] == '%' || line[0] == '#' || (line[0] == '/' && second == '/');
}

char* fgets3(FILE* file, char* buf, int size)
{
    if (size < 2) return NULL;

    char* line;
    int second = EOF;
    do {
        line = readline(file, buf, size, &second);
    } while (line != NULL && iscomment(buf, second));

    // A failed read leaves the buffer as it was, so a "$" line read last still ends the data.
    if (buf[0] == '$') return NULL;
    return line;
}
