// Placeholder until the log queue lands: lines go straight to standard output.
#include <stdarg.h>
#include <stdio.h>

#include "platform.h"

void logline(const char* line) { fputs(line, stdout); }

void logprintf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
}

void logwait(struct waitset* set) { (void)set; }

void logserve(const struct waitset* set) { (void)set; }

void logfinish(void) {}
