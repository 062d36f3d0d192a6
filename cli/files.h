// The files the command reads and writes, and the names that tell two of them apart. Linux:
// files_posix.cpp; Windows: files_win32.cpp.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

enum { FULL_PATH_CAPACITY = 4096 };

// The image built into the program (raw, as the build read it), or null with the reason.
const uint8_t *built_in_image(size_t *length, char *reason, size_t capacity);
// A whole regular file (heap, to be freed), or null with one line in `reason` naming it.
uint8_t *read_whole_file(const char *path, size_t *length, char *reason, size_t capacity);
// The log, made or emptied for writing, not passed on to the ports' processes; null with errno.
FILE *open_log_file(const char *path);
// A file opened to be read while others may write it (a record file), or null.
FILE *open_file_to_read(const char *path);

// What tells two paths of one file (or port) apart from two files: false when `path` names
// nothing that can be looked at.
struct file_id {
    uint64_t device;
    uint64_t node;
};
bool identify_file(const char *path, file_id *id);
// The absolute path of an existing file or folder, links resolved where the system has them
// (false for a Windows COM port's name).
bool full_path(const char *path, char *out, size_t capacity);
// The last folder separator in `path`, or null.
const char *last_separator(const char *path);
// Whether two names in one folder name one file, as the system compares names (Windows: case
// aside).
bool same_file_name(const char *a, const char *b);
