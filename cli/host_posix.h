// The command line's clock beyond the engine's millisecond tick count (platform.h).
#pragma once

#include <stdint.h>

// Microseconds of the monotonic clock, for the progress figures and the time limits.
uint64_t monotonic_us(void);
