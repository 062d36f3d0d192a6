// The record file (--record FILE), which the ports' processes, other commands on the bench and
// the plant database's sender share: whole lines appended under one lock that they all take, on
// the disk before an append returns, the same on both systems (record_file.cpp); each system's
// file calls behind record_file_calls.h (record_file_posix.cpp, record_file_win32.cpp).
#pragma once

#include <stddef.h>
#include <stdint.h>

enum {
    RECORD_LINE_CAPACITY = 65536, // the longest record with its line end, and a leading one
    RECORD_REASON_CAPACITY = 512
};

// Before any unit starts: refuses a record that cannot be appended to (not a regular file, no
// permission, a missing folder) and ends a torn last line. 0, or -1 with one line in `reason`.
int open_record(const char *path, char *reason, size_t capacity);
// Appends `line` (no line end in it) and "\n" to the file, made when missing, under the lock:
// a "\n" first when the file ends inside a line (a power cut), one write, then to the disk. A
// write the disk cuts short is taken back to the last whole line. 0, or -1 with one line (no
// line end) in `reason`; the caller may try again.
int append_record_line(const char *path, const char *line, char *reason, size_t capacity);
// Whether the file holds `text` (no line end in it), read under the lock from its end back, so
// that a record just written is found after one chunk however large the file; the bytes read go
// into `bytes_read` when it is not null. False when the file cannot be read.
bool record_file_holds(const char *path, const char *text, int64_t *bytes_read);

// The file's size, taken under the lock (every line before it is whole); -1 with `reason`.
int64_t record_file_size(const char *path, char *reason, size_t capacity);
// Up to `capacity` bytes from `offset`, read under the lock: how many, or -1 with `reason`.
long read_record_bytes(const char *path, int64_t offset, char *buffer, size_t capacity, char *reason,
                       size_t reason_capacity);
// The lock every append takes, held by whoever must stay in step with the appends (the sender's
// sent mark); NO_RECORD_LOCK with `reason` when the file cannot be opened or locked.
enum { NO_RECORD_LOCK = -1 };
intptr_t lock_record_file(const char *path, char *reason, size_t capacity);
void unlock_record_file(intptr_t lock);

// A small file beside the record (its sent mark): read whole into `out` (a count, or -1 when
// there is none), and replaced whole (a temporary file on the disk, renamed over it, the rename
// on the disk too). 0, or -1 with `reason`.
long read_small_file(const char *path, char *out, size_t capacity);
int replace_small_file(const char *path, const char *bytes, size_t length, char *reason, size_t capacity);

