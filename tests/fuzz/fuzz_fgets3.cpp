// fgets3 on any buffer size and any stream contents, checked against a
// line-by-line model of what it must return.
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

// What one standard line read of at most size - 1 characters takes.
std::vector<Piece> SplitLikeFgets(const uint8_t* data, size_t n, int size)
{
    std::vector<Piece> pieces;
    size_t most = (size_t)size - 1;
    for (size_t at = 0; at < n;) {
        size_t length = 0;
        while (at + length < n && length < most) {
            length++;
            if (data[at + length - 1] == '\n') break;
        }
        pieces.push_back({at, length});
        at += length;
    }
    return pieces;
}

bool IsComment(const uint8_t* p, size_t length)
{
    return p[0] == '%' || p[0] == '#' || (length >= 2 && p[0] == '/' && p[1] == '/');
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
    } else {
        std::vector<Piece> pieces = SplitLikeFgets(text, textlength, size);
        size_t next = 0;
        for (;;) {
            while (next < pieces.size() && IsComment(text + pieces[next].start, pieces[next].length)) next++;
            char* line = fgets3(stream, buf, size);
            if (next == pieces.size()) {
                if (line != NULL) abort();  // end of the stream
                break;
            }
            const Piece& p = pieces[next++];
            if (text[p.start] == '$') {
                if (line != NULL) abort();
                continue;
            }
            if (line != buf) abort();
            if (memcmp(buf, text + p.start, p.length) != 0 || buf[p.length] != '\0') abort();
        }
    }

    free(buf);
    fclose(stream);
    return 0;
}
