// How far a record file has reached the plant database: FILE.sent beside it holds the byte
// offset of the first line not yet handled, replaced whole (a temporary file, flushed, renamed)
// only after the database committed what lies before it, under the record file's own lock
// (the one each append takes, cli/record_file.h), so that senders and appenders on one bench stay
// in step. The same on both systems: the file calls are the record file's.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The offset in FILE.sent: 0 when there is none yet (or it is unreadable: sending again from
// the start is harmless).
int64_t read_sent_mark(const char *path);
// Raises FILE.sent to `offset` (never lowers it: another sender may be further on), under the
// record file's lock. 0, or -1 with `reason`.
int write_sent_mark(const char *path, int64_t offset, char *reason, size_t capacity);
