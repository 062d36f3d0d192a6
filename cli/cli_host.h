// The record file's part of the operating system (record.h): appending a record under a lock
// that the other processes of a bench respect. Linux: cli_host_posix.cpp; Windows:
// cli_host_win32.cpp. (The rest of the system: console.h, files.h, ports.h, stops.h, workers.h
// and host.h.)
#pragma once

#include <stddef.h>

// Records (record.h): the file part. open_record and append_record_text append under a lock
// that other processes on the bench respect, and return once the bytes are on the disk.
// `text` ends in its line end. Each returns 0, or -1 with one line in `reason`.
int append_record_text(const char *path, const char *text, size_t length, char *reason, size_t capacity);
