/*
 * Converts between UTF-8 and UTF-16 where the command meets Windows' wide calls. The path wrappers
 * convert into a static wide buffer and pass it straight to CreateFileW or _wfopen. The
 * command-line splitter copies every argument into one static UTF-8 buffer and fills a null-ended
 * pointer array. Each of these calls reuses the storage of the one before.
 */
#include "utf8_win32.h"

#include <errno.h>
#include <shellapi.h>
#include <string.h>

enum { ARGUMENTS_MOST = WIDE_TEXT_CAPACITY / 2 + 1 }; // one character and a space each

bool utf8_to_wide(const char *utf8, wchar_t *out, size_t capacity)
{
    if (capacity == 0)
        return false;
    // Length -1 converts through the terminator. A result of 0 means the input is not valid UTF-8
    // (MB_ERR_INVALID_CHARS) or there are too few units, and out is then left empty.
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, out,
                                capacity < WIDE_TEXT_CAPACITY ? (int)capacity : WIDE_TEXT_CAPACITY);
    if (n <= 0) {
        out[0] = L'\0';
        return false;
    }
    return true;
}

bool wide_to_utf8(const wchar_t *wide, char *out, size_t capacity)
{
    if (capacity == 0)
        return false;
    int most = capacity < UTF8_ARGUMENTS_CAPACITY ? (int)capacity : UTF8_ARGUMENTS_CAPACITY;
    int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, out, most, NULL, NULL);
    if (n <= 0) {
        out[0] = '\0';
        return false;
    }
    return true;
}

HANDLE create_file_utf8(const char *path, DWORD access, DWORD share, DWORD disposition, DWORD flags)
{
    static wchar_t wide[WIDE_TEXT_CAPACITY];
    if (!utf8_to_wide(path, wide, WIDE_TEXT_CAPACITY)) {
        SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    return CreateFileW(wide, access, share, NULL, disposition, flags, NULL);
}

FILE *wfopen_utf8(const char *path, const wchar_t *mode)
{
    static wchar_t wide[WIDE_TEXT_CAPACITY];
    if (!utf8_to_wide(path, wide, WIDE_TEXT_CAPACITY)) {
        errno = EINVAL;
        return NULL;
    }
    return _wfopen(wide, mode);
}

bool split_command_line_utf8(const wchar_t *command_line, int *argc, char ***argv)
{
    static char text[UTF8_ARGUMENTS_CAPACITY];
    static char *pointers[ARGUMENTS_MOST + 1];
    int count = 0;
    wchar_t **wide = CommandLineToArgvW(command_line, &count);
    if (wide == NULL)
        return false;
    // A negative count, or more arguments than there are pointers, fails before any copying.
    bool fits = count >= 0 && count <= ARGUMENTS_MOST;
    size_t used = 0;
    for (int i = 0; fits && i < count; i++) {
        fits = wide_to_utf8(wide[i], text + used, sizeof text - used);
        if (fits) {
            pointers[i] = text + used;
            // Each argument starts just past the previous one's terminator in the shared buffer.
            used += strlen(text + used) + 1;
        }
    }
    // The wide array is freed on both the success and the failure path.
    LocalFree(wide);
    if (!fits)
        return false;
    pointers[count] = NULL;
    *argc = count;
    *argv = pointers;
    return true;
}
