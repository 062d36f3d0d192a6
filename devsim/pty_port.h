// The simulated device's end of the serial line: a pseudo-terminal whose slave side the tool
// opens as its serial port, optionally reached through a symlink, which can be pulled out and
// plugged back in like a USB adapter.
#pragma once

#include <stdint.h>

#include "options.h"

struct port {
    int master;          // -1 while unplugged
    char slave_path[PATH_CAPACITY];
    bool tool_open;      // someone holds the slave side open
};

void log_event(const options *o, const char *text);
// A new pseudo-terminal, linked and announced on stdout ("devsim: port PATH"); false if none.
bool open_port(const options *o, port *p);
void close_port(const options *o, port *p);
// Follows the tool opening and closing the port; true when the tool has just closed it (the
// slave is then prepared for the next connection).
bool track_connection(const options *o, port *p);
// Sleeps until the tool writes or `timeout_ns` pass.
void wait_for_port(const port *p, uint64_t timeout_ns);
