// How far a record file has reached the plant database: FILE.sent beside it holds the byte
// offset of the first line not yet handled, replaced whole (a temporary file, flushed, renamed)
// only after the database committed what lies before it, under the record file's own lock
// (the one each append takes), so that senders and appenders on one bench stay in step.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum { MARK_REASON_CAPACITY = 512 };

// The record file's size, taken under its lock (appends are whole lines under that lock, so
// every line before it is whole); -1 with `reason` when the file cannot be opened.
int64_t record_file_size(const char *path, char *reason, size_t capacity);
// Up to `capacity` bytes of the record file from `offset`: how many, or -1 with `reason`.
long read_record_bytes(const char *path, int64_t offset, char *buffer, size_t capacity, char *reason,
                       size_t reason_capacity);
// The offset in FILE.sent: 0 when there is none yet (or it is unreadable: sending again from
// the start is harmless).
int64_t read_sent_mark(const char *path);
// Raises FILE.sent to `offset` (never lowers it: another sender may be further on), under the
// record file's lock. 0, or -1 with `reason`.
int write_sent_mark(const char *path, int64_t offset, char *reason, size_t capacity);
