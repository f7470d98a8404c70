// LoadConfig on any contents of "Gorvane.txt": only the documented lines,
// every text setting a terminated word that was read from the file, the
// number settings untouched by a file without digits, and every setting as a
// model of the lines gives it: each line read whole, however long, each
// value from its own data line, and every setting whose data line is missing
// left at its default with two messages.
#include <ctype.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "Main/Main.h"
#include "util/util.h"

namespace {

std::string workdir;

void RemoveWorkdir(void)
{
    unlink((workdir + "/Gorvane.txt").c_str());
    unlink((workdir + "/stdout.txt").c_str());
    rmdir(workdir.c_str());
}

bool Contains(const uint8_t* data, size_t n, const char* word)
{
    return memmem(data, n, word, strlen(word)) != NULL;
}

void CheckText(const char* setting, const char* fallback, const uint8_t* data, size_t n)
{
    const void* end = memchr(setting, '\0', TEXTSETTINGSIZE);
    if (end == NULL || setting[0] == '\0') abort();
    for (const char* c = setting; *c != '\0'; c++) {
        if (isspace((unsigned char)*c)) abort();
    }
    // Nothing but the default or a word of the file may stand there.
    if (strcmp(setting, fallback) != 0 && !Contains(data, n, setting)) abort();
}

// What the file must give, from a model of its lines: each line whole, up to
// and including its line feed, comments left out; a "$" line or none at all
// is a missing value; a value is scanned from the line's first 255 characters.
struct Expected {
    bool missing[10];
    int32_t numbers[5];
    std::string texts[5];
    size_t messages;
};

Expected Model(const uint8_t* data, size_t n, const char* const fallbacks[5])
{
    Expected e;
    e.messages = 0;
    size_t at = 0;
    for (int i = 0; i < 10; i++) {
        std::string line;
        bool found = false;
        while (!found && at < n) {
            const void* end = memchr(data + at, '\n', n - at);
            size_t length = end != NULL ? (size_t)((const uint8_t*)end - (data + at)) + 1 : n - at;
            const uint8_t* p = data + at;
            at += length;
            if (p[0] == '%' || p[0] == '#' || (length >= 2 && p[0] == '/' && p[1] == '/')) continue;
            found = true;
            line.assign((const char*)p, length < 255 ? length : 255);
        }
        e.missing[i] = !found || line[0] == '$';
        if (i < 5) e.numbers[i] = 0;
        else e.texts[i - 5] = fallbacks[i - 5];
        if (e.missing[i]) {
            e.messages += 2;
            continue;
        }
        // As C text: a NUL byte ends it.
        const char* value = line.c_str();
        bool taken;
        if (i < 5) {
            taken = scanint32(value, &e.numbers[i]) == 1;
            if (!taken) e.numbers[i] = 0;
        } else {
            char word[256];
            taken = sscanf(value, "%255s", word) == 1;
            if (taken) e.texts[i - 5] = word;
        }
        if (!taken) e.messages += 1;
    }
    return e;
}

// The log writes standard output's descriptor itself, so the file is read
// through the descriptor too, from its start to where the log left it.
size_t CountMessages(void)
{
    static const char invalid[] = "Invalid configuration file.\n";
    off_t length = lseek(1, 0, SEEK_CUR);
    if (length < 0) abort();
    std::string out((size_t)length, '\0');
    if (pread(1, &out[0], out.size(), 0) != (ssize_t)out.size()) abort();

    size_t lines = 0;
    for (size_t at = 0; at < out.size(); at += sizeof(invalid) - 1, lines++) {
        if (out.compare(at, sizeof(invalid) - 1, invalid) != 0) abort();
    }
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != NULL ? tmp : "/tmp") + "/gorvane-fuzz-XXXXXX";
    if (mkdtemp(&pattern[0]) == NULL || chdir(pattern.c_str()) != 0) abort();
    workdir = pattern;
    atexit(RemoveWorkdir);
    // The messages are checked, so they go to a file of our own.
    int out = open("stdout.txt", O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || dup2(out, 1) != 1) abort();
    close(out);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t n)
{
    FILE* file = fopen("Gorvane.txt", "wb");
    if (file == NULL || fwrite(data, 1, n, file) != n || fclose(file) != 0) abort();

    if (lseek(1, 0, SEEK_SET) != 0 || ftruncate(1, 0) != 0) abort();
    LoadConfig();
    size_t messages = CountMessages();

    const char* fallbacks[5] = {"27254", "127.0.0.1", "27255", "127.0.0.1", "27256"};
    const Expected e = Model(data, n, fallbacks);
    if (messages != e.messages) abort();

    int32_t numbers[5] = {readonly, disablecli2, enablespy, charmode, timeout};
    const char* texts[5] = {srvport, cli1address, cli1port, cli2address, cli2port};
    for (int i = 0; i < 5; i++) {
        // Every setting from its own data line, or its default.
        if (numbers[i] != e.numbers[i]) abort();
        if (e.texts[i] != texts[i]) abort();
        CheckText(texts[i], fallbacks[i], data, n);
    }

    bool digits = false;
    for (size_t i = 0; i < n && !digits; i++) digits = isdigit(data[i]);
    for (int i = 0; i < 5 && !digits; i++) {
        if (numbers[i] != 0) abort();
    }
    return 0;
}
