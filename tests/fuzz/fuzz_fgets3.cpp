// fgets3 on any buffer size and any stream contents, checked against a
// line-by-line model of what it must return and what the buffer then holds:
// every line is read whole, however long, and keeps its first size - 1
// characters.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "util/util.h"

namespace {

struct Piece {
    size_t start;
    size_t length;
};

// The stream's lines, each up to and including its line feed, however long.
std::vector<Piece> SplitLines(const uint8_t* data, size_t n)
{
    std::vector<Piece> lines;
    for (size_t at = 0; at < n;) {
        const void* end = memchr(data + at, '\n', n - at);
        size_t length = end != NULL ? (size_t)((const uint8_t*)end - (data + at)) + 1 : n - at;
        lines.push_back({at, length});
        at += length;
    }
    return lines;
}

// Decided by the line's first characters, whatever the buffer holds of it.
bool IsComment(const uint8_t* p, size_t length)
{
    return p[0] == '%' || p[0] == '#' || (length >= 2 && p[0] == '/' && p[1] == '/');
}

// The buffer holds the line's first size - 1 characters, terminated; with no
// line read yet, it is untouched.
void CheckBuffer(const char* buf, size_t buffersize, const uint8_t* text, const Piece* line)
{
    if (line == NULL) {
        for (size_t i = 0; i < buffersize; i++) {
            if (buf[i] != 'x') abort();
        }
        return;
    }
    size_t kept = line->length < buffersize - 1 ? line->length : buffersize - 1;
    if (memcmp(buf, text + line->start, kept) != 0 || buf[kept] != '\0') abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t n)
{
    if (n < 2) return 0;
    // The first two bytes choose the size, negative ones included.
    int size = (int16_t)(data[0] | (data[1] << 8));
    const uint8_t* text = data + 2;
    size_t textlength = n - 2;

    // fmemopen takes a non-const buffer, so it reads a private copy.
    std::vector<char> copy(text, text + textlength);
    FILE* stream = fmemopen(copy.data(), textlength, "r");
    if (stream == NULL) abort();

    // Exactly size bytes, so the sanitizer sees any write past the end.
    size_t buffersize = size > 0 ? (size_t)size : 1;
    char* buf = (char*)malloc(buffersize);
    memset(buf, 'x', buffersize);

    if (size < 2) {
        if (fgets3(stream, buf, size) != NULL) abort();
        if (ftell(stream) != 0) abort();  // the stream is not touched
        CheckBuffer(buf, buffersize, text, NULL);
    } else {
        std::vector<Piece> lines = SplitLines(text, textlength);
        size_t next = 0;
        const Piece* last = NULL;  // the line read last
        for (;;) {
            while (next < lines.size() && IsComment(text + lines[next].start, lines[next].length)) {
                last = &lines[next++];
            }
            char* line = fgets3(stream, buf, size);
            if (next == lines.size()) {
                // The end of the stream, however often asked: the buffer keeps the last line.
                if (line != NULL) abort();
                CheckBuffer(buf, buffersize, text, last);
                if (fgets3(stream, buf, size) != NULL) abort();
                CheckBuffer(buf, buffersize, text, last);
                break;
            }
            last = &lines[next++];
            CheckBuffer(buf, buffersize, text, last);
            if (line != (text[last->start] == '$' ? NULL : buf)) abort();
        }
        // Every line was read whole.
        if (ftell(stream) != (long)textlength) abort();
    }

    free(buf);
    fclose(stream);
    return 0;
}
