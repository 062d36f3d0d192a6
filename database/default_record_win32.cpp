/*
 * Finds the default record file on Windows under LOCALAPPDATA, making its firmware-update folder
 * first and then appending "units.jsonl".
 */
#include "default_record.h"

#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

int default_record_path(char *out, size_t capacity, char *reason, size_t reason_capacity)
{
    const char *local = getenv("LOCALAPPDATA");
    if (local == NULL || local[0] == '\0') {
        snprintf(reason, reason_capacity, "no place for the record file (LOCALAPPDATA is not set): give one with "
                                          "--record FILE");
        return -1;
    }
    char folder[DEFAULT_RECORD_CAPACITY];
    snprintf(folder, sizeof folder, "%s\\firmware-update", local);
    // Only the last folder is made, so LOCALAPPDATA itself must exist, and a folder that already
    // exists is accepted.
    if (!CreateDirectoryA(folder, NULL) && GetLastError() != ERROR_ALREADY_EXISTS) {
        snprintf(reason, reason_capacity, "cannot make the folder %s for the record file (error %lu)", folder,
                 (unsigned long)GetLastError());
        return -1;
    }
    snprintf(out, capacity, "%s\\units.jsonl", folder);
    return 0;
}
