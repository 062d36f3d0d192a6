// The serial ports as the command sees them: the list, the names it accepts, and, in a port's
// process, the port opened for the update, its failures and notices, and its adapter. Linux:
// ports_posix.cpp; Windows: ports_win32.cpp. (The engine's reads and writes: platform.h.)
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform.h"
#include "port_list_posix.h"

enum { PORT_TEXT_CAPACITY = 256 }; // a reason about a port, one line

// Prints the serial ports present, one a line. Returns the exit code.
int print_port_list(void);
// Whether `port` can name a port on this system at all; false with the reason (no line end).
bool port_name_usable(const char *port, char *reason, size_t capacity);

// No port: INVALID_HANDLE_VALUE on both systems, without windows.h here.
#define NO_PORT ((port_handle)(intptr_t)-1)
// Opens the port named `path` for this program alone, 115200 8E1, its reads ended by the frame
// rule (read_end.h), or NO_PORT with one line in `reason`.
port_handle open_update_port(const char *path, char *reason, size_t capacity);
void close_update_port(port_handle port);
// 0 while the port works; PORT_GONE when the adapter went away, PORT_FAILED for another
// failure, whose reason goes into `what`.
enum { PORT_WORKS = 0, PORT_GONE = 1, PORT_FAILED = 2 };
int port_failure(port_handle port, char *what, size_t capacity);
// One line the operator should see once the port is open (an adapter's latency), or "".
const char *port_notice(port_handle port, const char *path);
// The other programs that have the port open, as one text; how many.
int port_other_users(const char *path, char *out, size_t capacity);
// What the system says of the USB adapter behind a port (adapter_info, port_list_posix.h).
void look_up_port_adapter(const char *path, adapter_info *out);
