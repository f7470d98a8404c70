// Loading the settings: defaults first, then "Gorvane.txt" in the working
// directory, one value per data line in a fixed order.
#include "../util/util.h"
#include "Main.h"

enum { NUMBERSETTINGS = 5, TEXTSETTINGS = 5, LINESIZE = 256 };

static void ReportInvalid(void) { logline("Invalid configuration file.\n"); }

int LoadConfig(void)
{
    SetDefaults();

    // Anything but a regular file counts as missing: a directory cannot be
    // read, and a FIFO would hold the start until somebody wrote to it.
    FILE* file = openregularfile("Gorvane.txt");
    if (file == NULL) {
        logline("Configuration file not found.\n");
        return 0;
    }

    int32_t* numbers[NUMBERSETTINGS] = {&readonly, &disablecli2, &enablespy, &charmode, &timeout};
    char* texts[TEXTSETTINGS] = {srvport, cli1address, cli1port, cli2address, cli2port};
    char line[LINESIZE] = "";

    for (int i = 0; i < NUMBERSETTINGS + TEXTSETTINGS; i++) {
        // A missing line keeps the default: the buffer then holds an older line.
        int taken = 0;
        if (fgets3(file, line, LINESIZE) == NULL) {
            ReportInvalid();
        } else if (i < NUMBERSETTINGS) {
            taken = scanint32(line, numbers[i]);
        } else {
            taken = sscanf(line, "%255s", texts[i - NUMBERSETTINGS]) == 1;
        }
        if (!taken) ReportInvalid();
    }

    // Files written for ten values have no 11th line: it goes unsaid.
    int32_t most;
    if (fgets3(file, line, LINESIZE) != NULL && scanint32(line, &most)) maxclients = most > 1 ? most : 1;

    if (fclose(file) != 0) logline("fclose() failed.\n");
    return 0;
}
