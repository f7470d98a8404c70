// The splitter's settings, per-client state and entry points.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "../net/net.h"

enum { TEXTSETTINGSIZE = 256, CHUNKSIZE = 256 };

extern int32_t readonly;     // server 1 is never read
extern int32_t disablecli2;  // no server 2
extern int32_t enablespy;    // record each client's traffic
extern int32_t charmode;     // record raw bytes instead of hexadecimal text
extern int32_t timeout;      // relay wait in milliseconds
extern char srvport[TEXTSETTINGSIZE];
extern char cli1address[TEXTSETTINGSIZE];
extern char cli1port[TEXTSETTINGSIZE];
extern char cli2address[TEXTSETTINGSIZE];
extern char cli2port[TEXTSETTINGSIZE];

extern SOCKET s1, s2;      // the current client's server connections
extern int serversended;  // the client's end has been passed on to both servers
extern FILE* fspy;         // the current client's spy file

int LoadConfig(void);
void SetDefaults(void);
int handlecli(SOCKET cli, void* user);
void CleanUp(void);

// Spy recording: open the client's file, record one chunk, close it.
int OpenSpyFile(void);
void RecordChunk(const char* chunk, int n);
void CloseSpyFile(void);
