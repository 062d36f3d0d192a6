/*
 * Finds an FTDI adapter's latency timer in the registry and words a notice when it is above 1 ms.
 * The search walks every device key under FTDIBUS and each of its instance keys, looking for one
 * whose Device Parameters name the port. It stops at the first instance that yields a timer.
 */
#include "ftdi_latency_win32.h"

#include <windows.h>
#include <stdio.h>
#include <string.h>

enum { KEY_NAME_CAPACITY = 256, KEY_PATH_CAPACITY = 640, PORT_VALUE_CAPACITY = 32 };

static const char FTDIBUS_KEY[] = "SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS";

// A subkey's name by index; false at the end of the list (or for a name too long for any FTDI id).
static bool subkey_name(HKEY key, DWORD index, char *name, DWORD capacity, bool *end)
{
    // RegEnumKeyExA takes the buffer size in and gives the name length back. A name that does not
    // fit fails with ERROR_MORE_DATA, which is not the end of the list, so the caller just moves
    // on to the next index.
    DWORD length = capacity;
    LONG status = RegEnumKeyExA(key, index, name, &length, NULL, NULL, NULL, NULL);
    *end = status == ERROR_NO_MORE_ITEMS;
    return status == ERROR_SUCCESS;
}

// The timer under one instance's Device Parameters when its PortName is the port's.
static int instance_latency(HKEY ftdibus, const char *device, const char *instance, const char *port_name)
{
    char path[KEY_PATH_CAPACITY];
    int written = snprintf(path, sizeof path, "%s\\%s\\Device Parameters", device, instance);
    if (written < 0 || (size_t)written >= sizeof path)
        return LATENCY_UNKNOWN;
    HKEY parameters;
    if (RegOpenKeyExA(ftdibus, path, 0, KEY_READ, &parameters) != ERROR_SUCCESS)
        return LATENCY_UNKNOWN;
    int result = LATENCY_UNKNOWN;
    char port[PORT_VALUE_CAPACITY] = {0};
    DWORD type = 0;
    // The read asks for one byte less than the zeroed buffer, so a value stored without its
    // terminator still ends in one.
    DWORD length = sizeof port - 1;
    if (RegQueryValueExA(parameters, "PortName", NULL, &type, (BYTE *)port, &length) == ERROR_SUCCESS &&
        type == REG_SZ && _stricmp(port, port_name) == 0) {
        DWORD latency = 0;
        length = sizeof latency;
        // Only a four-byte REG_DWORD of at most 255 is taken as a timer.
        if (RegQueryValueExA(parameters, "LatencyTimer", NULL, &type, (BYTE *)&latency, &length) == ERROR_SUCCESS &&
            type == REG_DWORD && length == sizeof latency && latency <= 255)
            result = (int)latency;
    }
    RegCloseKey(parameters);
    return result;
}

int ftdi_latency_ms(const char *port_name)
{
    if (port_name == NULL || port_name[0] == '\0')
        return LATENCY_UNKNOWN;
    HKEY ftdibus;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, FTDIBUS_KEY, 0, KEY_READ, &ftdibus) != ERROR_SUCCESS)
        return LATENCY_UNKNOWN;
    int result = LATENCY_UNKNOWN;
    bool end = false;
    for (DWORD d = 0; result == LATENCY_UNKNOWN && !end; d++) {
        char device[KEY_NAME_CAPACITY];
        if (!subkey_name(ftdibus, d, device, sizeof device, &end))
            continue;
        HKEY device_key;
        if (RegOpenKeyExA(ftdibus, device, 0, KEY_READ, &device_key) != ERROR_SUCCESS)
            continue;
        bool instances_end = false;
        for (DWORD i = 0; result == LATENCY_UNKNOWN && !instances_end; i++) {
            char instance[KEY_NAME_CAPACITY];
            if (subkey_name(device_key, i, instance, sizeof instance, &instances_end))
                result = instance_latency(ftdibus, device, instance, port_name);
        }
        RegCloseKey(device_key);
    }
    RegCloseKey(ftdibus);
    return result;
}

int latency_notice(const char *port_name, int latency_ms, char *notice, size_t capacity)
{
    if (capacity > 0)
        notice[0] = '\0';
    // At 1 ms or less, and for LATENCY_UNKNOWN (-1), there is nothing to say.
    if (latency_ms <= 1)
        return 0;
    int written = snprintf(notice, capacity,
                           "the adapter's latency timer is %d ms, which each answer may wait: set it to 1 ms in "
                           "Device Manager, under Ports: %s, Properties, Port Settings, Advanced, Latency Timer (msec)",
                           latency_ms, port_name);
    // A notice that would not fit is dropped whole rather than printed cut off, and 0 comes back
    // as for no notice.
    if (written < 0 || (size_t)written >= capacity) {
        if (capacity > 0)
            notice[0] = '\0';
        return 0;
    }
    return written;
}
