// In a sender started as a program of its own (Windows: --follow-run): the run is over when a
// byte arrives on standard input or it closes.
#pragma once

#include <stdint.h>

bool standard_input_ended(uint32_t wait_ms);
