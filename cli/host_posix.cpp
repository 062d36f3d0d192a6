// The command line's clocks, machine name and usage words on Linux (host.h), and the engine's
// clock and status field (platform.h): the monotonic clock in milliseconds and a real sleep.
// There is no status field to write to: the command line reads the engine's status text after
// each poll and shows it in its own progress lines.
#include "host.h"

#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include "platform.h"

uint64_t monotonic_us(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

uint32_t tick_count(void)
{
    return (uint32_t)(monotonic_us() / 1000u);
}

void sleep_ms(uint32_t milliseconds)
{
    struct timespec ts;
    ts.tv_sec = milliseconds / 1000;
    ts.tv_nsec = (long)(milliseconds % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0) {
    }
}

void show_status(const char *)
{
}

void utc_time_text(char *out, size_t capacity)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm t;
    gmtime_r(&ts.tv_sec, &t);
    char seconds[40];
    strftime(seconds, sizeof seconds, "%Y-%m-%dT%H:%M:%S", &t);
    unsigned milliseconds = (unsigned)(ts.tv_nsec / 1000000) % 1000u;
    snprintf(out, capacity, "%.24s.%03uZ", seconds, milliseconds);
}

void host_name(char *out, size_t capacity)
{
    if (capacity == 0)
        return;
    if (gethostname(out, capacity) != 0)
        out[0] = '\0';
    out[capacity - 1] = '\0';
}

const usage_words *host_usage_words(void)
{
    static const usage_words words = {
        "a tty or pseudo-terminal: /dev/ttyUSB0, /dev/ttyACM0,\n/dev/serial/by-id/usb-FTDI_... (a name that stays with its adapter)",
        "list the serial ports present, with their /dev/serial/by-id names",
        "Ctrl-C, SIGTERM, SIGHUP",
        "a second Ctrl-C or SIGTERM, or SIGHUP"};
    return &words;
}
