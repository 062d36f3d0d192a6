/*
 * Lists Windows COM ports along with what Setup API says of them. Names come from the SERIALCOMM
 * registry values, one row per port number, sorted by number. Then each present device of the
 * Ports class whose PortName matches a row gives that row a friendly name and a USB serial number.
 * The serial comes from the device's instance id or, failing that, from its parent's. Rows that no
 * device matches keep those fields empty.
 */
#include "port_list_win32.h"

#include <windows.h>
#include <cfgmgr32.h>
#include <setupapi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "port_name.h"

static const char SERIALCOMM_KEY[] = "HARDWARE\\DEVICEMAP\\SERIALCOMM";
// The Ports (COM & LPT) device setup class.
static const GUID PORTS_CLASS = {0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

static bool starts_with_ignoring_case(const char *text, const char *start)
{
    return _strnicmp(text, start, strlen(start)) == 0;
}

static int copy_field(const char *from, size_t length, char *to, size_t capacity)
{
    // An empty field, or one too long for capacity, gives an empty result and 0, so a serial is
    // never cut short.
    if (length == 0 || length >= capacity) {
        if (capacity > 0)
            to[0] = '\0';
        return 0;
    }
    memcpy(to, from, length);
    to[length] = '\0';
    return 1;
}

int usb_serial_from_instance_id(const char *instance_id, char *serial, size_t capacity)
{
    if (capacity > 0)
        serial[0] = '\0';
    if (instance_id == NULL)
        return 0;
    const char *first = strchr(instance_id, '\\');
    if (first == NULL)
        return 0;
    const char *second = strchr(first + 1, '\\');
    if (starts_with_ignoring_case(instance_id, "USB\\")) {
        // Windows makes up an instance id with '&' in it for a device that has no serial number;
        // an interface of a composite device (&MI_00) has none of its own either.
        if (second == NULL || strchr(second + 1, '\\') != NULL || strchr(second + 1, '&') != NULL)
            return 0;
        return copy_field(second + 1, strlen(second + 1), serial, capacity);
    }
    if (starts_with_ignoring_case(instance_id, "FTDIBUS\\")) {
        const char *hardware = first + 1;
        const char *hardware_end = second != NULL ? second : hardware + strlen(hardware);
        // The serial follows the second '+' of the hardware part, searched only up to its
        // backslash. "FTDIBUS\VID_0403+PID_6001+ABC123A\0000" gives "ABC123A", then "ABC123" once
        // the channel letter is dropped below.
        const char *plus = (const char *)memchr(hardware, '+', (size_t)(hardware_end - hardware));
        if (plus != NULL)
            plus = (const char *)memchr(plus + 1, '+', (size_t)(hardware_end - (plus + 1)));
        if (plus == NULL)
            return 0;
        const char *field = plus + 1;
        size_t length = (size_t)(hardware_end - field);
        // The driver appends the channel letter (A for a single-channel chip) to the serial.
        if (length > 1 && field[length - 1] >= 'A' && field[length - 1] <= 'D')
            length--;
        return copy_field(field, length, serial, capacity);
    }
    return 0;
}

static int read_serialcomm(com_port_row *rows, int capacity)
{
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, SERIALCOMM_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return 0;
    int count = 0;
    // The loop stops at capacity or at ERROR_NO_MORE_ITEMS. name_length and data_length are reset
    // each time because RegEnumValueA overwrites them, and a value too long for either buffer
    // fails and is skipped.
    for (DWORD index = 0; count < capacity; index++) {
        char value_name[INSTANCE_ID_CAPACITY];
        DWORD name_length = sizeof value_name;
        char data[COM_NAME_CAPACITY + 1];
        DWORD data_length = sizeof data - 1;
        DWORD type = 0;
        LONG status = RegEnumValueA(key, index, value_name, &name_length, NULL, &type, (BYTE *)data, &data_length);
        if (status == ERROR_NO_MORE_ITEMS)
            break;
        if (status != ERROR_SUCCESS || type != REG_SZ)
            continue;
        // The returned length may or may not count a terminator, so the string is ended explicitly
        // within the buffer.
        data[data_length < sizeof data ? data_length : sizeof data - 1] = '\0';
        char path[DEVICE_PATH_CAPACITY];
        char reason[PORT_NAME_REASON_CAPACITY];
        // Only a bare COMn: a value holding a device path is not a port's name.
        if (starts_with_ignoring_case(data, "\\"))
            continue;
        // Only values that com_device_path gives a number of 0 or more become rows.
        int number = com_device_path(data, path, sizeof path, reason, sizeof reason);
        if (number < 0)
            continue;
        bool seen = false;
        // A number already listed is skipped, so two values naming one port give one row.
        for (int i = 0; i < count; i++)
            seen = seen || rows[i].number == number;
        if (seen)
            continue;
        com_port_row *row = &rows[count++];
        memset(row, 0, sizeof *row);
        row->number = number;
        // The name is rebuilt from the number, in the COMn form that row_named matches against.
        snprintf(row->name, sizeof row->name, "COM%d", number);
    }
    RegCloseKey(key);
    return count;
}

static int by_number(const void *a, const void *b)
{
    // Sorts by ascending port number, so COM2 comes before COM10, unlike text order.
    return ((const com_port_row *)a)->number - ((const com_port_row *)b)->number;
}

static com_port_row *row_named(com_port_row *rows, int count, const char *name)
{
    for (int i = 0; i < count; i++)
        if (_stricmp(rows[i].name, name) == 0)
            return &rows[i];
    return NULL;
}

// The PortName the driver keeps in the device's hardware key ("Device Parameters").
static bool device_port_name(HDEVINFO devices, SP_DEVINFO_DATA *device, char *name, DWORD capacity)
{
    HKEY key = SetupDiOpenDevRegKey(devices, device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE)
        return false;
    DWORD type = 0;
    // One byte is kept back, so the terminator written below always fits.
    DWORD length = capacity - 1;
    LONG status = RegQueryValueExA(key, "PortName", NULL, &type, (BYTE *)name, &length);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_SZ)
        return false;
    name[length < capacity ? length : capacity - 1] = '\0';
    return true;
}

static void find_usb_serial(HDEVINFO devices, SP_DEVINFO_DATA *device, char *serial, size_t capacity)
{
    char id[INSTANCE_ID_CAPACITY];
    if (SetupDiGetDeviceInstanceIdA(devices, device, id, sizeof id, NULL) &&
        usb_serial_from_instance_id(id, serial, capacity))
        return;
    // A port of a USB adapter is often a child of the USB device (FTDIBUS\..., an interface of a
    // composite device): the serial number is in the parent's id.
    DEVINST parent;
    // CM_Get_Parent and CM_Get_Device_IDA give the parent device's instance id, which is tried
    // only when the port's own id yields no serial.
    if (CM_Get_Parent(&parent, device->DevInst, 0) == CR_SUCCESS &&
        CM_Get_Device_IDA(parent, id, sizeof id, 0) == CR_SUCCESS &&
        usb_serial_from_instance_id(id, serial, capacity))
        return;
    // Neither id had a serial, so the field is left empty.
    serial[0] = '\0';
}

static void describe_ports(com_port_row *rows, int count)
{
    // Only devices present now are enumerated.
    HDEVINFO devices = SetupDiGetClassDevsA(&PORTS_CLASS, NULL, NULL, DIGCF_PRESENT);
    if (devices == INVALID_HANDLE_VALUE)
        return;
    SP_DEVINFO_DATA device;
    for (DWORD index = 0;; index++) {
        memset(&device, 0, sizeof device);
        device.cbSize = sizeof device;
        // SetupDiEnumDeviceInfo fails past the last index, which ends the walk.
        if (!SetupDiEnumDeviceInfo(devices, index, &device))
            break;
        char name[COM_NAME_CAPACITY];
        if (!device_port_name(devices, &device, name, sizeof name))
            continue;
        com_port_row *row = row_named(rows, count, name);
        // A device whose PortName is not among the rows is ignored.
        if (row == NULL)
            continue;
        DWORD type = 0;
        char friendly[FRIENDLY_NAME_CAPACITY] = {0};
        // Asking for one byte less than the zeroed buffer keeps a terminator at its end.
        if (SetupDiGetDeviceRegistryPropertyA(devices, &device, SPDRP_FRIENDLYNAME, &type, (BYTE *)friendly,
                                              sizeof friendly - 1, NULL) &&
            type == REG_SZ) {
            friendly[sizeof friendly - 1] = '\0';
            snprintf(row->friendly_name, sizeof row->friendly_name, "%s", friendly);
        }
        find_usb_serial(devices, &device, row->usb_serial, sizeof row->usb_serial);
    }
    SetupDiDestroyDeviceInfoList(devices);
}

int list_com_ports(com_port_row *rows, int capacity)
{
    if (capacity <= 0)
        return 0;
    // describe_ports only fills rows already read, so a port missing from SERIALCOMM is never
    // listed.
    int count = read_serialcomm(rows, capacity);
    qsort(rows, (size_t)count, sizeof rows[0], by_number);
    describe_ports(rows, count);
    return count;
}
