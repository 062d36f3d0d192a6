/*
 * Turns a Windows error code into one line of the system's own text, ready to sit inside a
 * message, with "error N" when the system has no text for it.
 */
#include "system_error_win32.h"

#include <stdio.h>

bool system_error_text(DWORD error, char *out, size_t capacity)
{
    if (capacity == 0)
        return false;
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, error, 0, out,
                             (DWORD)capacity, NULL);
    if (n >= capacity)
        n = (DWORD)(capacity - 1);
    // Trailing line ends, full stops and spaces go first, so "Access is denied.\r\n" ends as
    // "Access is denied".
    while (n > 0 && (out[n - 1] == '\r' || out[n - 1] == '\n' || out[n - 1] == '.' || out[n - 1] == ' '))
        n--;
    out[n] = '\0';
    for (DWORD i = 0; i < n; i++)
        if (out[i] == '\r' || out[i] == '\n')
            out[i] = ' ';
    if (n == 0)
        snprintf(out, capacity, "error %lu", (unsigned long)error);
    return n > 0;
}
