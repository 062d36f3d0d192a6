// The rest of the system the command meets: its clocks, its machine's name, and the words its
// usage gives this system's ports and stops. Linux: host_posix.cpp; Windows: host_win32.cpp,
// each with the engine's clock (platform.h) beside.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Microseconds of the monotonic clock, for the progress figures and the time limits.
uint64_t monotonic_us(void);
// The UTC time with milliseconds, "2026-01-31T12:00:00.123Z", and the machine's name.
void utc_time_text(char *out, size_t capacity);
void host_name(char *out, size_t capacity);

// The words of the usage text that name this system's ports and stops.
struct usage_words {
    const char *port_examples; // "/dev/ttyUSB0, ...": a PORT is ...
    const char *list_line;     // what --list prints
    const char *stops;         // what interrupts the command
    const char *second_stop;   // what stops continuous mode at once
};
const usage_words *host_usage_words(void);
