// The names a Windows user gives a COM port (COM7, com7, \\.\COM12), and the device path that
// opens it. Portable, so the command line's refusals can be tested natively too.
#pragma once

#include <stddef.h>

enum {
    PORT_NUMBER_FIRST = 1,
    PORT_NUMBER_LAST = 998,  // the ports the window tool probes
    PORT_NAME_LONGEST = 16,  // "\\.\COM998" is 10; anything longer is refused unread
    DEVICE_PATH_CAPACITY = 16,
    PORT_NAME_REASON_CAPACITY = 160
};

// Accepts COMn, COMn: or \\.\COMn (any case, n from 1 to 998 without leading zeros) and writes
// "\\.\COMn" into `path`, returning n. Anything else returns -1 with one line (no line end)
// in `reason`, and `path` empty.
int com_device_path(const char *name, char *path, size_t path_capacity, char *reason, size_t reason_capacity);
