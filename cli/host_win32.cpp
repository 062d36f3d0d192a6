// The command line's clocks, machine name and usage words on Windows (host.h), and the
// engine's clock (platform.h).
#include "host.h"

#include <stdio.h>

#include <windows.h>

#include "platform.h"
#include "serial_port.h"

// The engine's clock in whole milliseconds, as on Linux: GetTickCount moves in steps of 10 to
// 16 ms, which made the engine's 100 ms time-outs anything from 84 to 116 ms.
uint32_t tick_count(void)
{
    return (uint32_t)(performance_counter_us() / 1000u);
}

void sleep_ms(uint32_t milliseconds)
{
    Sleep(milliseconds);
}

// The command line shows the engine's status in its own progress lines.
void show_status(const char *)
{
}

uint64_t monotonic_us(void)
{
    return performance_counter_us();
}

void utc_time_text(char *out, size_t capacity)
{
    SYSTEMTIME t;
    GetSystemTime(&t);
    snprintf(out, capacity, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", (unsigned)t.wYear, (unsigned)t.wMonth,
             (unsigned)t.wDay, (unsigned)t.wHour, (unsigned)t.wMinute, (unsigned)t.wSecond,
             (unsigned)t.wMilliseconds);
}

void host_name(char *out, size_t capacity)
{
    if (capacity == 0)
        return;
    // The DNS host name, as Linux's gethostname gives it (GetComputerNameA gives the NetBIOS name,
    // in capitals and cut to 15 characters).
    DWORD size = (DWORD)capacity;
    if (!GetComputerNameExA(ComputerNameDnsHostname, out, &size))
        out[0] = '\0';
    out[capacity - 1] = '\0';
}

const usage_words *host_usage_words(void)
{
    static const usage_words words = {
        "a COM port: COM7, com7 or \\\\.\\COM12",
        "list the COM ports Windows knows, without opening any: each with its\n"
        "                     friendly name, USB serial number and FTDI latency timer",
        "Ctrl-C, Ctrl-Break, the console closed",
        "a second Ctrl-C or Ctrl-Break, or the console closed"};
    return &words;
}
