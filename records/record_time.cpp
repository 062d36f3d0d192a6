#include "record_time.h"

#include <stddef.h>

enum { RECORD_TIME_FRACTION_DIGITS = 6 };

bool is_record_time(const char *text)
{
    static const char SHAPE[] = "dddd-dd-ddTdd:dd:dd";
    // A mismatch stops the loop at the text's end, so a short text is never read past.
    for (size_t i = 0; i < sizeof SHAPE - 1; i++)
        if (SHAPE[i] == 'd' ? !(text[i] >= '0' && text[i] <= '9') : text[i] != SHAPE[i])
            return false;
    const char *p = text + sizeof SHAPE - 1;
    if (*p == '.') {
        const char *digits = ++p;
        while (*p >= '0' && *p <= '9')
            p++;
        if (p == digits || p - digits > RECORD_TIME_FRACTION_DIGITS)
            return false;
    }
    return p[0] == 'Z' && p[1] == '\0';
}
