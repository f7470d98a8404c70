// Local time as a text that can stand in a file name.
#include <time.h>

#include "util.h"

char* strtime_fns(void)
{
    static char text[32];

    time_t now = time(NULL);
    struct tm* local = localtime(&now);
    if (local == NULL) return NULL;
    // The C library's default locale is "C", so names and digits never vary.
    if (strftime(text, sizeof(text), "%a_%b_%d_%Hh%Mmin%Ssec_%Y", local) == 0) return NULL;
    return text;
}
