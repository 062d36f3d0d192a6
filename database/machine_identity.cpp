#include "machine_identity.h"

enum { SHORTEST = 8, LONGEST = MACHINE_ID_CAPACITY - 1 };

static bool is_identity_byte(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
}

bool take_machine_identity(const char *text, size_t length, char *out, size_t capacity)
{
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' || text[length - 1] == '\0'))
        length--;
    if (length < SHORTEST || length > LONGEST || length + 1 > capacity)
        return false;
    for (size_t i = 0; i < length; i++)
        if (!is_identity_byte(text[i]))
            return false;
    for (size_t i = 0; i < length; i++)
        out[i] = text[i] >= 'A' && text[i] <= 'F' ? (char)(text[i] - 'A' + 'a') : text[i];
    out[length] = '\0';
    return true;
}
