// The record file's calls on Windows (record_file_calls.h): names in UTF-8 through the wide
// calls, the file shared with every other reader and appender, LockFileEx on the whole file.
#include "record_file.h"
#include "record_file_calls.h"

#include <windows.h>
#include <stdio.h>
#include <string.h>

#include "system_error_win32.h"
#include "utf8_win32.h"

const char *const RECORD_NOT_A_FILE = "not a file on a disk";

// Windows' text for an error, on one line, with its number.
static void system_error(DWORD error, char *why, size_t capacity)
{
    char message[SYSTEM_ERROR_CAPACITY];
    if (system_error_text(error, message, sizeof message))
        snprintf(why, capacity, "%s (error %lu)", message, (unsigned long)error);
    else
        snprintf(why, capacity, "%s", message);
}

static HANDLE handle_of(record_handle file)
{
    return (HANDLE)file;
}

record_handle record_open(const char *path, int purpose, char *why, size_t capacity)
{
    // Writing for taking back a write the disk cut short; reading for the last byte. Others may
    // read and append at the same time: the lock orders the appends.
    DWORD access = purpose == RECORD_FOR_APPEND ? FILE_READ_DATA | FILE_WRITE_DATA | FILE_APPEND_DATA | SYNCHRONIZE
                                                : GENERIC_READ;
    HANDLE file = create_file_utf8(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   purpose == RECORD_FOR_APPEND ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (file == INVALID_HANDLE_VALUE) {
        system_error(GetLastError(), why, capacity);
        return NO_RECORD_HANDLE;
    }
    return (record_handle)file;
}

bool record_is_regular(record_handle file)
{
    return GetFileType(handle_of(file)) == FILE_TYPE_DISK;
}

bool record_lock(record_handle file, char *why, size_t capacity)
{
    OVERLAPPED whole;
    memset(&whole, 0, sizeof whole);
    if (LockFileEx(handle_of(file), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole))
        return true;
    system_error(GetLastError(), why, capacity);
    return false;
}

void record_close(record_handle file)
{
    // Let go at once: a lock that goes with the handle goes when Windows gets round to it.
    OVERLAPPED whole;
    memset(&whole, 0, sizeof whole);
    UnlockFileEx(handle_of(file), 0, MAXDWORD, MAXDWORD, &whole);
    CloseHandle(handle_of(file));
}

int64_t record_size(record_handle file, char *why, size_t capacity)
{
    LARGE_INTEGER size;
    if (GetFileSizeEx(handle_of(file), &size))
        return (int64_t)size.QuadPart;
    system_error(GetLastError(), why, capacity);
    return -1;
}

long record_read_at(record_handle file, int64_t offset, char *buffer, size_t length, char *why, size_t capacity)
{
    OVERLAPPED at;
    memset(&at, 0, sizeof at);
    at.Offset = (DWORD)(offset & 0xFFFFFFFF);
    at.OffsetHigh = (DWORD)(offset >> 32);
    DWORD want = length > 0x100000 ? 0x100000 : (DWORD)length, n = 0;
    if (ReadFile(handle_of(file), buffer, want, &n, &at))
        return (long)n;
    DWORD error = GetLastError();
    if (error == ERROR_HANDLE_EOF)
        return 0;
    system_error(error, why, capacity);
    return -1;
}

size_t record_write(record_handle file, const char *bytes, size_t length, char *why, size_t capacity)
{
    // At the end as the lock holder finds it: every appender writes under the lock.
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    if (!SetFilePointerEx(handle_of(file), zero, NULL, FILE_END)) {
        system_error(GetLastError(), why, capacity);
        return 0;
    }
    size_t done = 0;
    while (done < length) {
        DWORD n = 0;
        if (!WriteFile(handle_of(file), bytes + done, (DWORD)(length - done), &n, NULL)) {
            system_error(GetLastError(), why, capacity);
            break;
        }
        if (n == 0)
            break;
        done += n;
    }
    return done;
}

bool record_cut(record_handle file, int64_t size)
{
    LARGE_INTEGER at;
    at.QuadPart = size;
    return SetFilePointerEx(handle_of(file), at, NULL, FILE_BEGIN) && SetEndOfFile(handle_of(file));
}

bool record_sync(record_handle file, char *why, size_t capacity)
{
    if (FlushFileBuffers(handle_of(file)))
        return true;
    system_error(GetLastError(), why, capacity);
    return false;
}

int replace_small_file(const char *path, const char *bytes, size_t length, char *reason, size_t capacity)
{
    static wchar_t wide_path[WIDE_TEXT_CAPACITY], wide_temporary[WIDE_TEXT_CAPACITY];
    char temporary[WIDE_TEXT_CAPACITY];
    snprintf(temporary, sizeof temporary, "%s.%lu", path, (unsigned long)GetCurrentProcessId());
    HANDLE file = create_file_utf8(temporary, GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
    DWORD written = 0;
    bool done = file != INVALID_HANDLE_VALUE && WriteFile(file, bytes, (DWORD)length, &written, NULL) &&
                written == (DWORD)length && FlushFileBuffers(file);
    DWORD error = GetLastError();
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
    // MOVEFILE_WRITE_THROUGH: the rename is on the disk before the call returns.
    if (done && !(utf8_to_wide(path, wide_path, WIDE_TEXT_CAPACITY) &&
                  utf8_to_wide(temporary, wide_temporary, WIDE_TEXT_CAPACITY) &&
                  MoveFileExW(wide_temporary, wide_path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))) {
        error = GetLastError();
        done = false;
    }
    if (!done) {
        char why[SYSTEM_ERROR_CAPACITY];
        system_error(error, why, sizeof why);
        snprintf(reason, capacity, "cannot write %s: %s", path, why);
        if (utf8_to_wide(temporary, wide_temporary, WIDE_TEXT_CAPACITY))
            DeleteFileW(wide_temporary);
        return -1;
    }
    return 0;
}
