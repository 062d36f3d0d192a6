// The COM ports Windows knows, listed without opening any: the registry's SERIALCOMM map, with
// each port's friendly name and USB serial number where the device's driver gave them.
#pragma once

#include <stddef.h>

enum {
    COM_LIST_ROWS = 256,
    COM_NAME_CAPACITY = 16,
    FRIENDLY_NAME_CAPACITY = 128,
    USB_SERIAL_CAPACITY = 64,
    INSTANCE_ID_CAPACITY = 256
};

struct com_port_row {
    int number;                                 // 7 for COM7
    char name[COM_NAME_CAPACITY];               // "COM7"
    char friendly_name[FRIENDLY_NAME_CAPACITY]; // "USB Serial Port (COM7)", or empty
    char usb_serial[USB_SERIAL_CAPACITY];       // "A12345", or empty
};

// Fills `rows` with the ports of HKLM\HARDWARE\DEVICEMAP\SERIALCOMM, each once, in ascending
// port number, at most `capacity` of them; returns how many. Values that are not COM1..COM998
// are passed over. No port is opened.
int list_com_ports(com_port_row *rows, int capacity);

// The USB serial number in a device instance id, written into `serial`: the last part of
// USB\VID_0403&PID_6001\A12345, or the third field of FTDIBUS\VID_0403+PID_6001+A12345A\0000
// without the channel letter FTDI's driver adds (A12345). Returns 1, or 0 with `serial` empty
// when the id carries none (USB\VID_...\5&1A2B3C4D&0&2 is a number Windows made up).
int usb_serial_from_instance_id(const char *instance_id, char *serial, size_t capacity);
