// A serial port on POSIX (a tty or pseudo-terminal) with the line settings the Windows tool
// uses, held for this process alone, and put back as it was found when it is closed.
#pragma once

#include <stddef.h>

#include "platform.h"
#include "read_end.h"

enum {
    OPEN_PORTS_CAPACITY = 16,  // ports one process can hold open at once
    PORT_REASON_CAPACITY = 256,
    PORT_NOTICE_CAPACITY = 512
};

// Opens `path` read-write for this process alone (TIOCEXCL keeps other programs out, except
// root; an flock keeps out a second instance of ours, root included), clears DTR and RTS, and
// sets the line raw at `baud`, 8 data bits, even parity, one stop bit, no flow control.
// It asks the driver for low latency (ASYNC_LOW_LATENCY: an FTDI adapter's 1 ms timer), and
// puts the driver's flags back on close.
// Returns INVALID_HANDLE_VALUE on failure, with one line (no line end) in `reason` saying why:
// missing, busy, permission denied, not a serial port.
port_handle open_posix_port(const char *path, uint32_t baud, port_read_end read_end, char *reason,
                            size_t capacity);
// The first read or write error of the port (EIO after a hang-up: the adapter was pulled out,
// the other end of a pseudo-terminal closed), or 0. The engine's read_port and write_port
// cannot return it; the port's owner looks after each poll.
int posix_port_error(port_handle handle);
// What the operator should know of the port once it is open, one line (no line end), or "":
// an FTDI adapter whose latency timer stayed above 1 ms, and how to set it.
const char *posix_port_notice(port_handle handle);
// Puts the line settings back as open_posix_port found them, lets the port go and closes it.
void close_posix_port(port_handle handle);
