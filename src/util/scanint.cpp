// Decimal text to a 32-bit number the way "%d" reads it, but saturating
// instead of overflowing.
#include "util.h"

static int isblankchar(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int scanint32(const char* text, int32_t* value)
{
    while (isblankchar(*text)) text++;

    int negative = (*text == '-');
    if (*text == '-' || *text == '+') text++;
    if (*text < '0' || *text > '9') return 0;

    // Accumulate as a negative number: its range holds both limits.
    int64_t n = 0;
    for (; *text >= '0' && *text <= '9'; text++) {
        n = n * 10 - (*text - '0');
        if (n < INT32_MIN) n = INT64_C(-1) + INT32_MIN;  // stay saturated below the limit
    }
    if (negative) {
        *value = n < INT32_MIN ? INT32_MIN : (int32_t)n;
    } else {
        *value = n < -(int64_t)INT32_MAX ? INT32_MAX : (int32_t)-n;
    }
    return 1;
}
