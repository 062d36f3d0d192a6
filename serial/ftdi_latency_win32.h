// The latency timer of an FTDI adapter, as its Windows driver keeps it beside the port's name:
// HKLM\SYSTEM\CurrentControlSet\Enum\FTDIBUS\<device>\<instance>\Device Parameters.
#pragma once

#include <stddef.h>

enum {
    LATENCY_UNKNOWN = -1,
    LATENCY_NOTICE_CAPACITY = 320
};

// The LatencyTimer in milliseconds of the FTDI adapter whose PortName is `port_name` ("COM7",
// any case), or LATENCY_UNKNOWN when no FTDI device has that port or its key has no timer.
int ftdi_latency_ms(const char *port_name);

// The one notice to print for a port whose timer is `latency_ms`: above 1 ms it says what that
// costs and where to change it, and returns its length; otherwise `notice` is empty and 0 comes
// back.
int latency_notice(const char *port_name, int latency_ms, char *notice, size_t capacity);
