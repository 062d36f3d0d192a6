// The COM ports on Windows (ports.h): the engine's port functions are the window tool's
// (serial/port_win32.cpp); a reply's read also ends once it closes a frame, as on Linux
// (serial/read_end.h). The list and the adapters come from the registry.
#include "ports.h"

#include <stdio.h>
#include <string.h>

#include <windows.h>

#include <mmsystem.h>

#include "command_line.h"
#include "ftdi_latency_win32.h"
#include "port_list_win32.h"
#include "port_name.h"
#include "serial_port.h"
#include "system_error_win32.h"

int print_port_list(void)
{
    static com_port_row rows[COM_LIST_ROWS];
    int count = list_com_ports(rows, COM_LIST_ROWS);
    for (int i = 0; i < count; i++) {
        printf("%s", rows[i].name);
        if (rows[i].friendly_name[0] != '\0')
            printf("  %s", rows[i].friendly_name);
        if (rows[i].usb_serial[0] != '\0')
            printf("  serial %s", rows[i].usb_serial);
        int latency = ftdi_latency_ms(rows[i].name);
        if (latency != LATENCY_UNKNOWN)
            printf("  latency timer %d ms", latency);
        fputc('\n', stdout);
        char notice[LATENCY_NOTICE_CAPACITY];
        if (latency_notice(rows[i].name, latency, notice, sizeof notice) > 0)
            fprintf(stderr, "firmware-update: %s: %s\n", rows[i].name, notice);
    }
    return EXIT_VERIFIED;
}

bool port_name_usable(const char *port, char *reason, size_t capacity)
{
    char device[DEVICE_PATH_CAPACITY];
    return com_device_path(port, device, sizeof device, reason, capacity) >= 0;
}

// The reasons leave out the port's name: the summary puts it before them, as on Linux.
port_handle open_update_port(const char *path, char *reason, size_t capacity)
{
    char device[DEVICE_PATH_CAPACITY];
    char why[SYSTEM_ERROR_CAPACITY];
    if (com_device_path(path, device, sizeof device, why, sizeof why) < 0) {
        snprintf(reason, capacity, "%s", why);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE port = open_port(device);
    if (port == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        system_error_text(error, why, sizeof why);
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            snprintf(reason, capacity, "no such port");
        else if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION)
            snprintf(reason, capacity, "the port is busy: another program has it open (%s)", why);
        else
            snprintf(reason, capacity, "cannot open it: %s", why);
        return INVALID_HANDLE_VALUE;
    }
    if (configure_port(port, LINE_BAUD_RATE, READ_INTERVAL_MS) != 0) {
        snprintf(reason, capacity, "cannot configure it as a serial port");
        CloseHandle(port);
        return INVALID_HANDLE_VALUE;
    }
    // A worker holds one port: there is always room. The frame rule's millisecond of quiet is
    // timed by the system's timer, which ticks every 15.6 ms unless asked for 1 ms.
    read_port_by_frame_end(port);
    timeBeginPeriod(1);
    return (port_handle)port;
}

void close_update_port(port_handle port)
{
    if (port != INVALID_HANDLE_VALUE) {
        forget_port((HANDLE)port);
        CloseHandle((HANDLE)port);
        timeEndPeriod(1);
    }
}

// The engine's read and write do not say why they failed. A port whose adapter was pulled out
// refuses ClearCommError too (Wine says "not ready" once a pseudo-terminal's other end closed);
// on a working port it succeeds.
int port_failure(port_handle port, char *what, size_t capacity)
{
    DWORD errors = 0;
    COMSTAT status;
    if (ClearCommError((HANDLE)port, &errors, &status))
        return PORT_WORKS;
    DWORD error = GetLastError();
    system_error_text(error, what, capacity);
    if (error == ERROR_BAD_COMMAND || error == ERROR_ACCESS_DENIED || error == ERROR_DEVICE_REMOVED ||
        error == ERROR_NOT_READY || error == ERROR_GEN_FAILURE || error == ERROR_OPERATION_ABORTED ||
        error == ERROR_INVALID_HANDLE)
        return PORT_GONE;
    return PORT_FAILED;
}

const char *port_notice(port_handle, const char *path)
{
    static char notice[LATENCY_NOTICE_CAPACITY];
    char device[DEVICE_PATH_CAPACITY], why[PORT_NAME_REASON_CAPACITY];
    notice[0] = '\0';
    int number = com_device_path(path, device, sizeof device, why, sizeof why);
    if (number < 0)
        return notice;
    char name[COM_NAME_CAPACITY];
    snprintf(name, sizeof name, "COM%d", number);
    latency_notice(name, ftdi_latency_ms(name), notice, sizeof notice);
    return notice;
}

// Windows does not tell which process holds a COM port.
int port_other_users(const char *, char *out, size_t capacity)
{
    if (capacity > 0)
        out[0] = '\0';
    return 0;
}

// Windows names no /dev/serial/by-id path; the USB serial number comes from the port list.
void look_up_port_adapter(const char *path, adapter_info *out)
{
    static com_port_row rows[COM_LIST_ROWS];
    memset(out, 0, sizeof *out);
    out->latency_timer_ms = -1;
    char device[DEVICE_PATH_CAPACITY], why[PORT_NAME_REASON_CAPACITY];
    int number = com_device_path(path, device, sizeof device, why, sizeof why);
    if (number < 0)
        return;
    int count = list_com_ports(rows, COM_LIST_ROWS);
    for (int i = 0; i < count; i++)
        if (rows[i].number == number)
            snprintf(out->serial, sizeof out->serial, "%s", rows[i].usb_serial);
    char name[COM_NAME_CAPACITY];
    snprintf(name, sizeof name, "COM%d", number);
    out->latency_timer_ms = ftdi_latency_ms(name);
}
