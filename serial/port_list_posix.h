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

enum {
    ADAPTER_TEXT_CAPACITY = 128
};

// What sysfs says of the USB adapter behind a port; empty strings (and -1) for what it does
// not say: a pseudo-terminal, a built-in UART, an adapter without a serial number.
struct adapter_info {
    char by_id[LISTED_NAME_CAPACITY];  // /dev/serial/by-id/usb-FTDI_..., the first in name order
    char vendor[ADAPTER_TEXT_CAPACITY];  // idVendor, "0403"
    char product[ADAPTER_TEXT_CAPACITY]; // idProduct, "6001"
    char serial[ADAPTER_TEXT_CAPACITY];  // the USB serial number string
    int latency_timer_ms;                // an FTDI adapter's latency_timer, or -1
    char latency_device[LISTED_NAME_CAPACITY]; // the device that has it: /sys/bus/usb-serial/devices/NAME
};

// Looks the port at `path` up in /sys/class/tty and /dev/serial/by-id. Test hook: when the
// environment variable FIRMWARE_UPDATE_SYSFS_ROOT names a folder, these lookups (and only
// these) read FOLDER/sys/... and FOLDER/dev/serial/by-id instead, so that a test can play an
// adapter on a pseudo-terminal.
void look_up_adapter(const char *path, adapter_info *out);
