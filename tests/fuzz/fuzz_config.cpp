// LoadConfig on any contents of "Gorvane.txt": only the documented lines,
// every text setting a terminated word that was read from the file, the
// number settings untouched by a file without digits, and every setting
// whose data line is missing left at its default with two messages.
#include <ctype.h>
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

// Which of the ten data lines the reader yields for this file.
void FindMissingLines(bool missing[10])
{
    FILE* file = fopen("Gorvane.txt", "r");
    if (file == NULL) abort();
    char line[256] = "";
    for (int i = 0; i < 10; i++) missing[i] = fgets3(file, line, sizeof(line)) == NULL;
    fclose(file);
}

size_t CountMessages(void)
{
    static const char invalid[] = "Invalid configuration file.\n";
    fflush(stdout);
    long length = ftell(stdout);
    std::string out((size_t)length, '\0');
    rewind(stdout);
    if (fread(&out[0], 1, out.size(), stdout) != out.size()) abort();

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
    if (freopen("stdout.txt", "w+", stdout) == NULL) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t n)
{
    FILE* file = fopen("Gorvane.txt", "wb");
    if (file == NULL || fwrite(data, 1, n, file) != n || fclose(file) != 0) abort();

    rewind(stdout);
    if (ftruncate(fileno(stdout), 0) != 0) abort();
    LoadConfig();
    size_t messages = CountMessages();

    bool missing[10];
    FindMissingLines(missing);
    size_t gone = 0;
    for (int i = 0; i < 10; i++) gone += missing[i];
    // Two for each missing line, at most one for each line that was read.
    if (messages < 2 * gone || messages > 2 * gone + (10 - gone)) abort();

    int32_t numbers[5] = {readonly, disablecli2, enablespy, charmode, timeout};
    const char* texts[5] = {srvport, cli1address, cli1port, cli2address, cli2port};
    const char* fallbacks[5] = {"27254", "127.0.0.1", "27255", "127.0.0.1", "27256"};
    for (int i = 0; i < 5; i++) {
        if (missing[i] && numbers[i] != 0) abort();
        if (missing[5 + i] && strcmp(texts[i], fallbacks[i]) != 0) abort();
        CheckText(texts[i], fallbacks[i], data, n);
    }

    bool digits = false;
    for (size_t i = 0; i < n && !digits; i++) digits = isdigit(data[i]);
    for (int i = 0; i < 5 && !digits; i++) {
        if (numbers[i] != 0) abort();
    }
    return 0;
}
