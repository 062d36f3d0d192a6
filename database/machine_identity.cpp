/*
 * Checks identity text and lower-cases it, and holds this machine's identity for the process.
 * machine_identity calls the system's read_machine_identity on its first call only, and each later
 * call returns the same identity, or "" with the reason.
 */
#include "machine_identity.h"

#include <stdio.h>

enum { SHORTEST = 8, LONGEST = MACHINE_ID_CAPACITY - 1 };

static bool is_identity_byte(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
}

bool take_machine_identity(const char *text, size_t length, char *out, size_t capacity)
{
    // Trailing line ends and zero bytes are trimmed, such as a file's '\n' or a registry string's
    // terminator.
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' || text[length - 1] == '\0'))
        length--;
    // The trimmed text must be 8 to 64 bytes, with room in `out` for its terminator.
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

void machine_identity(char *out, size_t capacity, char *reason, size_t reason_capacity)
{
    static char identity[MACHINE_ID_CAPACITY];
    static char why[MACHINE_ID_REASON_CAPACITY];
    static bool read_once = false;
    if (!read_once) {
        read_once = true;
        if (!read_machine_identity(identity, sizeof identity, why, sizeof why))
            identity[0] = '\0';
    }
    snprintf(out, capacity, "%s", identity);
    snprintf(reason, reason_capacity, "%s", identity[0] != '\0' ? "" : why);
}
