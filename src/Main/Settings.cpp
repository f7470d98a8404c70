// The settings with their defaults.
#include <string.h>

#include "Main.h"

int32_t readonly;
int32_t disablecli2;
int32_t enablespy;
int32_t charmode;
int32_t timeout;
char srvport[TEXTSETTINGSIZE];
char cli1address[TEXTSETTINGSIZE];
char cli1port[TEXTSETTINGSIZE];
char cli2address[TEXTSETTINGSIZE];
char cli2port[TEXTSETTINGSIZE];
int32_t maxclients;

static void SetText(char* setting, const char* text)
{
    // The length is unchecked: text may have at most 255 characters before its terminator.
    memset(setting, 0, TEXTSETTINGSIZE);
    strcpy(setting, text);
}

void SetDefaults(void)
{
    readonly = 0;
    disablecli2 = 0;
    enablespy = 0;
    charmode = 0;
    timeout = 0;
    SetText(srvport, "27254");
    SetText(cli1address, "127.0.0.1");
    SetText(cli1port, "27255");
    SetText(cli2address, "127.0.0.1");
    SetText(cli2port, "27256");
    maxclients = 1;
}
