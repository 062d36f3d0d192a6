// Files and paths on Windows (files.h): names in UTF-8 met at the wide calls (utf8_win32.h); the
// built-in image from the executable's resources.
#include "files.h"

#include <stdlib.h>
#include <string.h>

#include <windows.h>

#include "firmware_file.h"
#include "port_name.h"
#include "system_error_win32.h"
#include "utf8_win32.h"

// The window tool's own resource: both executables carry the same image, found the same way.
const uint8_t *built_in_image(size_t *length, char *reason, size_t capacity)
{
    *length = 0;
    HRSRC resource = FindResourceA(NULL, "BINFILE", (LPCSTR)RT_RCDATA);
    HGLOBAL loaded = resource != NULL ? LoadResource(NULL, resource) : NULL;
    const void *bytes = loaded != NULL ? LockResource(loaded) : NULL;
    DWORD size = resource != NULL ? SizeofResource(NULL, resource) : 0;
    if (bytes == NULL || size == 0) {
        snprintf(reason, capacity, "the built-in image is missing from the executable");
        return NULL;
    }
    *length = size;
    return (const uint8_t *)bytes;
}

uint8_t *read_whole_file(const char *path, size_t *length, char *reason, size_t capacity)
{
    *length = 0;
    HANDLE file = create_file_utf8(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (file == INVALID_HANDLE_VALUE) {
        char why[SYSTEM_ERROR_CAPACITY];
        system_error_text(GetLastError(), why, sizeof why);
        snprintf(reason, capacity, "%s: %s", path, why);
        return NULL;
    }
    LARGE_INTEGER size;
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileSizeEx(file, &size)) {
        snprintf(reason, capacity, "%s: not a regular file", path);
        CloseHandle(file);
        return NULL;
    }
    if (size.QuadPart > FIRMWARE_FILE_MAX_SIZE) {
        snprintf(reason, capacity, "%s: the file is %lld bytes, more than any firmware file (%d MiB at most)", path,
                 (long long)size.QuadPart, FIRMWARE_FILE_MAX_SIZE / (1024 * 1024));
        CloseHandle(file);
        return NULL;
    }
    DWORD total = (DWORD)size.QuadPart, got = 0;
    uint8_t *bytes = (uint8_t *)malloc(total > 0 ? total : 1);
    while (bytes != NULL && got < total) {
        DWORD n = 0;
        if (!ReadFile(file, bytes + got, total - got, &n, NULL) || n == 0)
            break;
        got += n;
    }
    CloseHandle(file);
    if (bytes == NULL || got != total) {
        snprintf(reason, capacity, "%s: cannot read it whole", path);
        free(bytes);
        return NULL;
    }
    *length = total;
    return bytes;
}

// Handles are passed on to a port's process only when made inheritable: this one is not.
FILE *open_log_file(const char *path)
{
    return wfopen_utf8(path, L"w");
}

// The C runtime's open shares the file with its writers and readers.
FILE *open_file_to_read(const char *path)
{
    return wfopen_utf8(path, L"rb");
}

// A COM port is its number; a file its volume and index, as NTFS keeps them.
bool identify_file(const char *path, file_id *id)
{
    char device[DEVICE_PATH_CAPACITY], why[PORT_NAME_REASON_CAPACITY];
    int number = com_device_path(path, device, sizeof device, why, sizeof why);
    if (number >= 0) {
        id->device = UINT64_MAX;
        id->node = (uint64_t)number;
        return true;
    }
    HANDLE file = create_file_utf8(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info;
    bool known = GetFileInformationByHandle(file, &info) != 0;
    CloseHandle(file);
    if (!known)
        return false;
    id->device = info.dwVolumeSerialNumber;
    id->node = ((uint64_t)info.nFileIndexHigh << 32) | info.nFileIndexLow;
    return true;
}

// A COM port's name is shown as it was given.
bool full_path(const char *path, char *out, size_t capacity)
{
    char device[DEVICE_PATH_CAPACITY], why[PORT_NAME_REASON_CAPACITY];
    if (com_device_path(path, device, sizeof device, why, sizeof why) >= 0)
        return false;
    static wchar_t wide[WIDE_TEXT_CAPACITY], full[WIDE_TEXT_CAPACITY];
    if (!utf8_to_wide(path, wide, WIDE_TEXT_CAPACITY))
        return false;
    DWORD n = GetFullPathNameW(wide, WIDE_TEXT_CAPACITY, full, NULL);
    return n > 0 && n < WIDE_TEXT_CAPACITY && wide_to_utf8(full, out, capacity);
}

const char *last_separator(const char *path)
{
    const char *slash = strrchr(path, '/'), *backslash = strrchr(path, '\\');
    return slash > backslash ? slash : backslash;
}

// As NTFS compares names: case aside, letter by letter (ordinal), in any script.
bool same_file_name(const char *a, const char *b)
{
    static wchar_t wide_a[WIDE_TEXT_CAPACITY], wide_b[WIDE_TEXT_CAPACITY];
    if (!utf8_to_wide(a, wide_a, WIDE_TEXT_CAPACITY) || !utf8_to_wide(b, wide_b, WIDE_TEXT_CAPACITY))
        return strcmp(a, b) == 0;
    return CompareStringOrdinal(wide_a, -1, wide_b, -1, TRUE) == CSTR_EQUAL;
}
