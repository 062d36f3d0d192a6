// The file calls record_file.cpp makes, one file a system: record_file_posix.cpp (open, flock,
// write, ftruncate, fsync, EINTR retried) and record_file_win32.cpp (CreateFileW, LockFileEx,
// WriteFile, SetEndOfFile, FlushFileBuffers). A handle is a descriptor or a HANDLE; a call that
// fails leaves the system's words for why in `why` (strerror, FormatMessage: one home each).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "system_error.h"

typedef intptr_t record_handle;
enum { NO_RECORD_HANDLE = -1, RECORD_FOR_APPEND = 0, RECORD_FOR_READ = 1 };

// What the system calls a file that records cannot be appended to (a device, a folder).
extern const char *const RECORD_NOT_A_FILE;

// For appending (made when missing) or for reading while others append (it must exist).
record_handle record_open(const char *path, int purpose, char *why, size_t capacity);
bool record_is_regular(record_handle file);
// The whole file, exclusively, waiting for whoever holds it; record_close lets go.
bool record_lock(record_handle file, char *why, size_t capacity);
void record_close(record_handle file);
int64_t record_size(record_handle file, char *why, size_t capacity);
long record_read_at(record_handle file, int64_t offset, char *buffer, size_t length, char *why, size_t capacity);
// Writes at the file's end, going on after a partial write: the count written before the disk
// refused the rest, `why` then saying why ("" when the system gave no reason).
size_t record_write(record_handle file, const char *bytes, size_t length, char *why, size_t capacity);
bool record_cut(record_handle file, int64_t size);
bool record_sync(record_handle file, char *why, size_t capacity);
