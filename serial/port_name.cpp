#include "port_name.h"

#include <stdio.h>
#include <string.h>

static const char DEVICE_PREFIX[] = "\\\\.\\";

// Only ASCII a-z are folded to upper case; the caller has already made sure `text` holds more than
// `length` bytes.
static bool same_letters(const char *text, const char *upper, size_t length)
{
    for (size_t i = 0; i < length; i++) {
        char c = text[i];
        if (c >= 'a' && c <= 'z')
            c = (char)(c - 'a' + 'A');
        if (c != upper[i])
            return false;
    }
    return true;
}

// The decimal number after "COM": digits only, no leading zero, at most four of them; else -1.
static int port_number(const char *digits)
{
    int number = 0;
    int count = 0;
    for (const char *d = digits; *d != '\0'; d++, count++) {
        // A fifth digit is refused before it can overflow, and "0" or "07" fail on the leading
        // zero; the 1..998 range is checked by the caller.
        if (*d < '0' || *d > '9' || count == 4 || (count == 0 && *d == '0'))
            return -1;
        number = number * 10 + (*d - '0');
    }
    return count > 0 ? number : -1;
}

// The name as a refusal shows it: at most PORT_NAME_LONGEST bytes, control bytes as '?', so that
// the refusal stays one line.
static void shown_name(const char *name, char *shown, size_t capacity)
{
    size_t i = 0;
    for (; i < PORT_NAME_LONGEST && i + 1 < capacity && name[i] != '\0'; i++)
        shown[i] = (unsigned char)name[i] < 0x20 || name[i] == 0x7f ? '?' : name[i];
    shown[i] = '\0';
}

int com_device_path(const char *name, char *path, size_t path_capacity, char *reason, size_t reason_capacity)
{
    if (path_capacity > 0)
        path[0] = '\0';
    if (reason_capacity > 0)
        reason[0] = '\0';
    if (name == NULL || name[0] == '\0') {
        snprintf(reason, reason_capacity, "no port given: name a COM port, for example COM7");
        return -1;
    }
    char shown[PORT_NAME_LONGEST + 1];
    shown_name(name, shown, sizeof shown);
    // Bounded at PORT_NAME_LONGEST + 1, so a longer name is read no further than needed to refuse
    // it.
    size_t length = strnlen(name, PORT_NAME_LONGEST + 1);
    if (length > PORT_NAME_LONGEST) {
        snprintf(reason, reason_capacity, "port %s...: too long for a COM port name, for example COM7", shown);
        return -1;
    }
    const char *p = name;
    size_t prefix = sizeof DEVICE_PREFIX - 1;
    bool device_path = length > prefix && memcmp(name, DEVICE_PREFIX, prefix) == 0;
    if (device_path)
        p += prefix;
    // "COM7:", the device name as DOS wrote it, is one Windows itself opens; a device path is not.
    char digits[PORT_NAME_LONGEST + 1];
    // Everything after the three letters; a name of three bytes or fewer gives "", which
    // port_number refuses.
    snprintf(digits, sizeof digits, "%s", strlen(p) > 3 ? p + 3 : "");
    size_t digit_count = strlen(digits);
    // "com7:" becomes "7" and then 7; "COM:" keeps its ':', which port_number refuses.
    if (!device_path && digit_count > 1 && digits[digit_count - 1] == ':')
        digits[digit_count - 1] = '\0';
    int number = strlen(p) > 3 && same_letters(p, "COM", 3) ? port_number(digits) : -1;
    if (number < PORT_NUMBER_FIRST || number > PORT_NUMBER_LAST) {
        snprintf(reason, reason_capacity, "port %s: not a COM port: give COM1 to COM%d, for example COM7 or \\\\.\\COM12",
                 shown, (int)PORT_NUMBER_LAST);
        return -1;
    }
    // COM7 gives \\.\COM7, 8 bytes plus the terminator.
    int written = snprintf(path, path_capacity, "%sCOM%d", DEVICE_PREFIX, number);
    if (written < 0 || (size_t)written >= path_capacity) {
        if (path_capacity > 0)
            path[0] = '\0';
        snprintf(reason, reason_capacity, "port %s: its device path does not fit in %d bytes", shown,
                 (int)path_capacity);
        return -1;
    }
    return number;
}
