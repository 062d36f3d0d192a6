/*
 * Appends one line to a record file that other processes may share, keeping each record whole and
 * on its own line. append_record_line checks the line, opens the file for appending and locks all
 * of it before write_locked runs; once the lock is held, it is released and the handle closed
 * whatever the write returns. Under the lock, ends_torn reads the last byte, so that a line left
 * without its end gets one first. The bytes then go out in one WriteFile, followed by
 * FlushFileBuffers.
 */
#include "record_file_win32.h"

#include <windows.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "system_error_win32.h"
#include "utf8_win32.h"

enum { ERROR_TEXT_CAPACITY = 256 };

// Formats into reason, truncated to capacity; a zero capacity leaves the buffer untouched.
static void say(char *reason, size_t capacity, const char *format, ...)
{
    if (capacity == 0)
        return;
    va_list args;
    va_start(args, format);
    vsnprintf(reason, capacity, format, args);
    va_end(args);
}

// Windows' text for an error, on one line, with its number.
static const char *error_text(DWORD error, char *text, size_t capacity)
{
    char message[SYSTEM_ERROR_CAPACITY];
    if (system_error_text(error, message, sizeof message))
        snprintf(text, capacity, "%s (error %lu)", message, (unsigned long)error);
    else
        snprintf(text, capacity, "%s", message);
    return text;
}

// Whether the (locked) file ends inside a line, as a write cut short by a power cut leaves it.
static bool ends_torn(HANDLE file)
{
    LARGE_INTEGER size;
    // An empty file, or one whose size cannot be read, counts as not torn, so no line end is
    // added.
    if (!GetFileSizeEx(file, &size) || size.QuadPart == 0)
        return false;
    OVERLAPPED at;
    memset(&at, 0, sizeof at);
    // The last byte's offset is split into the OVERLAPPED's two 32-bit halves: a 5-byte file reads
    // at offset 4, with Offset 4 and OffsetHigh 0.
    LONGLONG last_offset = size.QuadPart - 1;
    at.Offset = (DWORD)(last_offset & 0xFFFFFFFF);
    at.OffsetHigh = (DWORD)(last_offset >> 32);
    char last = '\n';
    DWORD read = 0;
    return ReadFile(file, &last, 1, &read, &at) && read == 1 && last != '\n';
}

static int write_locked(HANDLE file, const char *path, const char *line, size_t line_length, char *reason,
                        size_t capacity)
{
    // Room for a leading line end, the line and its own end: a 65534-byte line, the longest
    // accepted, fills all 65536 bytes.
    char bytes[RECORD_LINE_CAPACITY];
    size_t length = 0;
    if (ends_torn(file))
        bytes[length++] = '\n';
    memcpy(bytes + length, line, line_length);
    length += line_length;
    bytes[length++] = '\n';
    char text[ERROR_TEXT_CAPACITY];
    DWORD written = 0;
    // The repair line end and the record go out in one call, so both land together under the lock.
    if (!WriteFile(file, bytes, (DWORD)length, &written, NULL)) {
        say(reason, capacity, "cannot write the record %s: %s", path, error_text(GetLastError(), text, sizeof text));
        return -1;
    }
    // A short write leaves part of the record in the file; ends_torn makes the next append start
    // on a fresh line.
    if (written != length) {
        say(reason, capacity, "cannot write the record %s: only %lu of %lu bytes were written (disk full?)", path,
            (unsigned long)written, (unsigned long)length);
        return -1;
    }
    if (!FlushFileBuffers(file)) {
        say(reason, capacity, "cannot write the record %s to its disk: %s", path,
            error_text(GetLastError(), text, sizeof text));
        return -1;
    }
    return 0;
}

int append_record_line(const char *path, const char *line, char *reason, size_t reason_capacity)
{
    if (reason_capacity > 0)
        reason[0] = '\0';
    size_t line_length = strnlen(line, RECORD_LINE_CAPACITY);
    // Two bytes are kept for the possible leading line end and the trailing one.
    if (line_length > RECORD_LINE_CAPACITY - 2) {
        say(reason, reason_capacity, "cannot write the record %s: a line longer than %d bytes", path,
            (int)RECORD_LINE_CAPACITY - 2);
        return -1;
    }
    if (memchr(line, '\n', line_length) != NULL || memchr(line, '\r', line_length) != NULL) {
        say(reason, reason_capacity, "cannot write the record %s: a record is one line", path);
        return -1;
    }
    char text[ERROR_TEXT_CAPACITY];
    // Appending only: every write lands at the end, whoever else wrote since. Reading is for the
    // last byte; others may read and append at the same time (the lock orders the appends).
    HANDLE file = create_file_utf8(path, FILE_APPEND_DATA | FILE_READ_DATA | SYNCHRONIZE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL);
    if (file == INVALID_HANDLE_VALUE) {
        say(reason, reason_capacity, "cannot write the record %s: %s", path,
            error_text(GetLastError(), text, sizeof text));
        return -1;
    }
    if (GetFileType(file) != FILE_TYPE_DISK) {
        say(reason, reason_capacity, "the record %s is not a file on a disk: records are appended to a file", path);
        CloseHandle(file);
        return -1;
    }
    OVERLAPPED whole;
    memset(&whole, 0, sizeof whole);
    // Without LOCKFILE_FAIL_IMMEDIATELY this waits for other holders; offset 0 with both lengths
    // MAXDWORD covers the file however long it grows.
    if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
        say(reason, reason_capacity, "cannot lock the record %s: %s", path,
            error_text(GetLastError(), text, sizeof text));
        CloseHandle(file);
        return -1;
    }
    int result = write_locked(file, path, line, line_length, reason, reason_capacity);
    // The unlock names the same offset 0 and range that the lock used.
    memset(&whole, 0, sizeof whole);
    UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &whole);
    CloseHandle(file);
    return result;
}
