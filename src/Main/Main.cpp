// Gorvane: splits one TCP client's stream to two servers and relays the
// first server's replies back. Takes no arguments; settings come from
// "Gorvane.txt" in the working directory.
#include "../util/util.h"
#include "Main.h"

int main(int argc, char* argv[])
{
    // Before anything opens a descriptor: a closed standard stream's number
    // would go to the listener or a client, and messages with it.
    openstdstreams();
    (void)argc;
    (void)argv;

    // Standard output is the log: every line must reach a pipe or file at once.
    setvbuf(stdout, NULL, _IONBF, 0);

    LoadConfig();
    return LaunchSingleCliTCPSrv(srvport, handlecli, NULL) != 0 ? 1 : 0;
}
