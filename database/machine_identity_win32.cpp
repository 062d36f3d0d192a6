// The machine's identity on Windows (machine_identity.h): MachineGuid, which Windows writes at
// its installation.
#include "machine_identity.h"

#include <stdio.h>

#include <windows.h>

static const char WHERE[] = "HKLM\\SOFTWARE\\Microsoft\\Cryptography MachineGuid";

void machine_identity(char *out, size_t capacity, char *reason, size_t reason_capacity)
{
    static char identity[MACHINE_ID_CAPACITY];
    static char why[MACHINE_ID_REASON_CAPACITY];
    static bool read_once = false;
    if (!read_once) {
        read_once = true;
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
        if (got != ERROR_SUCCESS)
            snprintf(why, sizeof why, "%s: error %ld", WHERE, (long)got);
        else if (type != REG_SZ || size > sizeof text || !take_machine_identity(text, size, identity, sizeof identity))
            snprintf(why, sizeof why, "%s holds no machine id", WHERE);
    }
    snprintf(out, capacity, "%s", identity);
    snprintf(reason, reason_capacity, "%s", identity[0] != '\0' ? "" : why);
}
