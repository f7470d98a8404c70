// The splitter's settings, the client handler and the spy recording.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "../net/net.h"

// The receive unit of each direction: each receive takes what has arrived,
// up to this. 256 KiB moved 1.4 times what 128 KiB did to one server and 1.6
// times to two, for 84 KiB more peak memory (bench/README.md).
enum { TEXTSETTINGSIZE = 256, CHUNKSIZE = 256 * 1024 };

extern int32_t readonly;     // server 1 is never read
extern int32_t disablecli2;  // no server 2
extern int32_t enablespy;    // record each client's traffic
extern int32_t charmode;     // record raw bytes instead of hexadecimal text
extern int32_t timeout;      // negative: each session ends once connected; 0 or positive changes nothing
extern char srvport[TEXTSETTINGSIZE];
extern char cli1address[TEXTSETTINGSIZE];
extern char cli1port[TEXTSETTINGSIZE];
extern char cli2address[TEXTSETTINGSIZE];
extern char cli2port[TEXTSETTINGSIZE];
extern int32_t maxclients;  // sessions live at once, at least 1

int LoadConfig(void);
void SetDefaults(void);
// A chunk for a read, or NULL with the failure printed; and back once its
// bytes are sent (NULL: nothing).
char* chunktake(void);
void chunkgive(char* chunk);

// A session for each accepted client, and what the server loop does with it.
void* handlecli(SOCKET cli, void* user);
extern const struct clienthandler relayhandler;

// A client's spy file.
enum { SPYBYTETEXT = 3 };  // two hexadecimal digits and a space
struct spyfile {
    FILE* file;              // NULL while recording is off
    char cut[SPYBYTETEXT];   // the rest of a byte's text that a failed write cut off
    int cutsize;
    long long size;          // the bytes in the file, where the next write starts
};
// 0, or 1 with "Unable to create spy file."; with enablespy off it opens nothing.
int OpenSpyFile(struct spyfile* spy);
void RecordChunk(struct spyfile* spy, const char* chunk, int n);
void CloseSpyFile(struct spyfile* spy);
