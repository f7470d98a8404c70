// Gorvane: splits one TCP client's stream to two servers and relays the
// first server's replies back. Settings come from "Gorvane.txt" in the
// working directory; the only arguments it knows are --help, -h and --version.
#include <string.h>

#include "../util/util.h"
#include "Main.h"

static const char usage[] =
    "Usage: Gorvane [-h | --help | --version]\n"
    "Splits one TCP client's stream to two servers. Gorvane takes no options:\n"
    "its settings come from \"Gorvane.txt\" in the working directory, and any\n"
    "other argument is ignored.\n"
    "  -h, --help  print this help and exit\n"
    "  --version   print the version and exit\n"
    "Every detail is in the manual page: man Gorvane\n";

// Answers the first --help, -h or --version among the arguments; whether
// one was there.
static int AnswerOption(int argc, char* argv[])
{
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            fputs(usage, stdout);
            return 1;
        }
        if (strcmp(argv[i], "--version") == 0) {
            fputs("Gorvane " GORVANE_VERSION "\n", stdout);
            return 1;
        }
    }
    return 0;
}

int main(int argc, char* argv[])
{
    // Before anything opens a descriptor: a closed standard stream's number
    // would go to the listener or a client, and messages with it.
    openstdstreams();

    if (AnswerOption(argc, argv)) return 0;
    setupsignals();
    LoadConfig();
    int status = LaunchSingleCliTCPSrv(srvport, &relayhandler, maxclients) != 0 ? 1 : 0;
    logfinish();
    endbystopsignal();
    return status;
}
