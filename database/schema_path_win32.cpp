/*
 * Builds schema.sql's path by cutting the file name off the running program's path.
 */
#include "schema_path.h"

#include <windows.h>
#include <stdio.h>
#include <string.h>

// On Windows the schema sits beside firmware-update.exe.
void installed_schema_path(char *out, size_t capacity)
{
    char program[MAX_PATH];
    DWORD n = GetModuleFileNameA(NULL, program, sizeof program);
    // n equal to the buffer size means the path was cut short, so it is treated as a failure and
    // the bare name schema.sql is used.
    char *slash = n > 0 && n < sizeof program ? strrchr(program, '\\') : NULL;
    if (slash == NULL) {
        snprintf(out, capacity, "schema.sql");
        return;
    }
    *slash = '\0';
    snprintf(out, capacity, "%s\\schema.sql", program);
}
