// When a read of the device's reply is complete: one rule for every platform's port functions.
// Each platform waits for bytes its own way; how long it waits is decided here.
#pragma once

#include <stdint.h>

#include "frame_codec.h"
#include "platform.h"

// How a read decides that the reply is complete.
enum port_read_end {
    // The window tool's rule: 20 ms of silence after a byte ends a read, and 100 ms end it in
    // any case.
    READ_END_GAP = 0,
    // The same, but a read also ends once the bytes so far close a frame (its CRC-16/MODBUS
    // matches) and the line then stays quiet for FRAME_END_SILENCE_MS.
    READ_END_FRAME = 1
};

enum {
    // Modbus RTU allows no gap over 1.5 characters (0.75 ms above 19200 baud) inside a frame, so
    // a frame whose CRC closes and 1 ms of quiet after it is whole. Each millisecond here is a
    // millisecond on every block: 2 ms measured 2.4 % above the wire floor, 1 ms 1.4 %.
    FRAME_END_SILENCE_MS = 1
};

// The last frame written to a port: an adapter that echoes what it sends hands it back whole,
// and that copy must not end the read before the answer behind it.
struct sent_frame {
    int32_t length; // 0: nothing kept (nothing written yet, or longer than any request)
    uint8_t bytes[LONGEST_REQUEST_LENGTH];
};

void keep_sent_frame(sent_frame *kept, const uint8_t *bytes, int32_t count);

// Where one read stands: when it began (moved on while the bytes so far are an echo) and what
// it holds.
struct reply_read {
    port_read_end rule;
    uint32_t start_ms;
};

// The longest the read may now wait for more bytes, in milliseconds of the caller's clock, with
// `count` bytes received; 0 when the reply is complete or the read's time is up.
uint32_t reply_wait_ms(reply_read *r, const sent_frame *sent, const uint8_t *bytes, int32_t count, uint32_t now_ms);
