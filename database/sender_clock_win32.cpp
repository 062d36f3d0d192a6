#include "sender_clock.h"

#include <windows.h>
#include <stdio.h>

uint64_t sender_clock_ms(void)
{
    return (uint64_t)GetTickCount64();
}

void sender_utc_text(char *out, size_t capacity)
{
    SYSTEMTIME t;
    GetSystemTime(&t);
    snprintf(out, capacity, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", (unsigned)t.wYear, (unsigned)t.wMonth,
             (unsigned)t.wDay, (unsigned)t.wHour, (unsigned)t.wMinute, (unsigned)t.wSecond,
             (unsigned)t.wMilliseconds);
}
