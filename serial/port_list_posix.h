// The serial ports present on Linux, for the command line's --list: the hardware ports the
// kernel knows (ttyUSB, ttyACM, ttyS with a UART behind it...) and whatever the stable names in
// /dev/serial/by-id point to.
#pragma once

#include <stddef.h>

enum {
    LISTED_PORTS_CAPACITY = 64,
    LISTED_NAME_CAPACITY = 256,
    LISTED_ALIASES_CAPACITY = 4
};

struct listed_port {
    char device[LISTED_NAME_CAPACITY];                           // /dev/ttyUSB0
    char by_id[LISTED_ALIASES_CAPACITY][LISTED_NAME_CAPACITY];  // /dev/serial/by-id/usb-...
    int aliases;
};

// Fills up to `capacity` rows, sorted by device name (ttyS2 before ttyS10), aliases sorted too.
// Returns the number of rows.
int list_serial_ports(listed_port *ports, int capacity);

// The other processes that have the port at `path` open (read from /proc/*/fd, as far as this
// user may look), as "minicom (pid 812), ModemManager (pid 640)" in `out`. Returns how many.
int port_users(const char *path, char *out, size_t capacity);
