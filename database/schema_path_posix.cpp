/*
 * Finds schema.sql from the running program's path: /opt/fw/bin/firmware-update gives
 * /opt/fw/share/firmware-update/schema.sql, and the fixed /usr path is used when the path cannot
 * be read or has no folder above bin.
 */
#include "schema_path.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

void installed_schema_path(char *out, size_t capacity)
{
    static const char FALLBACK[] = "/usr/share/firmware-update/schema.sql";
    char program[PATH_MAX];
    // readlink does not terminate what it writes, so one byte is kept for the NUL.
    ssize_t n = readlink("/proc/self/exe", program, sizeof program - 1);
    char *slash = NULL;
    if (n > 0) {
        program[n] = '\0';
        slash = strrchr(program, '/'); // .../bin/firmware-update
        if (slash != NULL)
            *slash = '\0';
        slash = strrchr(program, '/');
    }
    if (slash == NULL) {
        snprintf(out, capacity, "%s", FALLBACK);
        return;
    }
    *slash = '\0';
    snprintf(out, capacity, "%s/share/firmware-update/schema.sql", program);
}
