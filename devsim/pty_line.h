// The serial line in real time between the pseudo-terminal and the device model: bytes in both
// directions are timed at the line's baud rate (11 bits a byte), held in rings until their last
// bit has crossed, and delivered then.
#pragma once

#include <stdint.h>

#include "device_model.h"
#include "pty_port.h"

enum { RING_CAPACITY = 65536 }; // bytes in flight per direction; far more than one request

struct timed_byte {
    uint64_t at_ns; // when its last bit has crossed the line
    uint8_t value;
};

struct byte_ring {
    int32_t head;
    int32_t count;
    timed_byte bytes[RING_CAPACITY];
};

struct pty_line {
    uint64_t byte_ns;
    uint64_t to_device_last_ns; // arrival of the last byte read from the tool
    uint64_t to_tool_free_ns;   // when the device's transmitter is idle again
    uint64_t reset_ack_end_ns;  // last byte of a good reset acknowledgement, 0 until there is one
    uint64_t overflows;         // bytes pushed out of a full ring
    byte_ring to_device;
    byte_ring to_tool;
};

void pty_line_init(pty_line *line, uint32_t baud);
// Takes what the tool wrote; returns whether anything came (so someone is on the other end).
bool pty_line_read_tool(pty_line *line, const port *p, uint64_t now_ns);
// Device events up to `now_ns` in time order: bytes arriving and replies falling due.
void pty_line_run_device(pty_line *line, device_model *d, const port *p, uint64_t now_ns);
// Hands the tool the bytes that have crossed the line by `now_ns`.
void pty_line_write_tool(pty_line *line, const port *p, uint64_t now_ns);
// The tool closed the port: what was on its way to it is lost.
void pty_line_tool_gone(pty_line *line);
// The adapter was pulled: nothing is on its way in either direction.
void pty_line_clear(pty_line *line);
// The next moment something is due on the line or in the device, at most `limit_ns`.
uint64_t pty_line_next_event(const pty_line *line, const device_model *d, uint64_t limit_ns);
