// The record file on Windows (cli_host.h, record.h): whole lines appended under LockFileEx
// (record_file_win32.h).
#include "cli_host.h"

#include <stdio.h>
#include <string.h>

#include <windows.h>

#include "record.h"
#include "record_file_win32.h"
#include "system_error_win32.h"
#include "utf8_win32.h"

int append_record_text(const char *path, const char *text, size_t length, char *reason, size_t capacity)
{
    static char line[RECORD_LINE_CAPACITY];
    // append_record_line adds the line end itself.
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r'))
        length--;
    if (length >= sizeof line) {
        snprintf(reason, capacity, "the record for %s is too long", path);
        return -1;
    }
    memcpy(line, text, length);
    line[length] = '\0';
    return append_record_line(path, line, reason, capacity);
}

// Refused before any unit starts when the file cannot be appended to; a torn last line is
// mended by the next append itself.
int open_record(const char *path, char *reason, size_t capacity)
{
    HANDLE file = create_file_utf8(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL);
    if (file == INVALID_HANDLE_VALUE) {
        char why[SYSTEM_ERROR_CAPACITY];
        system_error_text(GetLastError(), why, sizeof why);
        snprintf(reason, capacity, "cannot write the record %s: %s", path, why);
        return -1;
    }
    bool regular = GetFileType(file) == FILE_TYPE_DISK;
    CloseHandle(file);
    if (!regular) {
        snprintf(reason, capacity, "the record %s is not a regular file: records are appended to a file", path);
        return -1;
    }
    return 0;
}
