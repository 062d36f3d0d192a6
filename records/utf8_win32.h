// Names on Windows in UTF-8: the command works in UTF-8 throughout (its records and JSON are
// UTF-8) and meets Windows at its wide calls, so that a name in any script reaches the file
// system whole, whatever the ANSI code page ("固件.elf" was "??.elf" through CreateFileA).
#pragma once

#include <windows.h>
#include <stddef.h>
#include <stdio.h>

enum {
    WIDE_TEXT_CAPACITY = 32768, // a command line's longest, and the longest path Win32 takes
    UTF8_ARGUMENTS_CAPACITY = 3 * WIDE_TEXT_CAPACITY // a UTF-16 unit is at most 3 UTF-8 bytes
};

// `utf8` in UTF-16; false when it is not UTF-8 or does not fit in `capacity` units.
bool utf8_to_wide(const char *utf8, wchar_t *out, size_t capacity);
// UTF-16 in UTF-8; false when it does not fit in `capacity` bytes.
bool wide_to_utf8(const wchar_t *wide, char *out, size_t capacity);
// CreateFileW of a UTF-8 path; INVALID_HANDLE_VALUE with ERROR_INVALID_NAME when it is not UTF-8.
HANDLE create_file_utf8(const char *path, DWORD access, DWORD share, DWORD disposition, DWORD flags);
// _wfopen of a UTF-8 path; null with errno EINVAL when it is not UTF-8.
FILE *wfopen_utf8(const char *path, const wchar_t *mode);
// The arguments of `command_line` (CommandLineToArgvW's rules) in UTF-8, into static storage;
// false, argc and argv untouched, when they cannot be had or do not fit.
bool split_command_line_utf8(const wchar_t *command_line, int *argc, char ***argv);
