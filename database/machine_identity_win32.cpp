// The machine's identity on Windows (machine_identity.h): MachineGuid, which Windows writes at
// its installation.
#include "machine_identity.h"

#include <stdio.h>

#include <windows.h>

static const char WHERE[] = "HKLM\\SOFTWARE\\Microsoft\\Cryptography MachineGuid";

bool read_machine_identity(char *out, size_t capacity, char *why, size_t why_capacity)
{
    // The 64-bit view, so that a 32-bit build does not read WOW6432Node, which has none.
    HKEY key = NULL;
    LONG got = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Cryptography", 0,
                             KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key);
    char text[MACHINE_ID_CAPACITY + 8];
    DWORD type = 0, size = (DWORD)sizeof text;
    if (got == ERROR_SUCCESS) {
        got = RegQueryValueExA(key, "MachineGuid", NULL, &type, (BYTE *)text, &size);
        RegCloseKey(key);
    }
    if (got != ERROR_SUCCESS) {
        snprintf(why, why_capacity, "%s: error %ld", WHERE, (long)got);
        return false;
    }
    if (type != REG_SZ || size > sizeof text || !take_machine_identity(text, size, out, capacity)) {
        snprintf(why, why_capacity, "%s holds no machine id", WHERE);
        return false;
    }
    return true;
}
