// The sender's clocks: monotonic milliseconds for its pauses and the fixtures' rows, and UTC as
// the records write it ("2026-01-31T12:00:00.123Z").
#pragma once

#include <stddef.h>
#include <stdint.h>

uint64_t sender_clock_ms(void);
void sender_utc_text(char *out, size_t capacity);
