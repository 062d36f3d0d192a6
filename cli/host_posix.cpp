// The engine's clock and status field on Linux: the monotonic clock in milliseconds and a real
// sleep. There is no status field to write to: the command line reads the engine's status text
// after each poll and shows it in its own progress lines.
#include "host_posix.h"

#include <time.h>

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
