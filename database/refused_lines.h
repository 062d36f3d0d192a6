// The records the database refused, kept beside the record file so that nothing is lost:
// FILE.refused holds each refused line exactly as FILE had it (a record file of its own, so
// that `firmware-update --send-records FILE.refused --database ...` sends them once the table is
// mended), FILE.refused.why one line for each: where it came from, its record_id, and why.
// Both are appended as records are (records/record_file.h: under a lock, on the disk before the
// call returns), the line before its reason, so that a line whose reason is kept is kept too.
#pragma once

#include <stddef.h>

#include "record_line.h"

// Keeps `row` (read from line row->line_number of `path`) with `why`; a row whose record_id
// has a reason in FILE.refused.why already (a batch sent again after a crash) is not kept
// twice. 0, or -1 with `reason`.
int keep_refused_row(const char *path, const record_row *row, const char *why, char *reason, size_t capacity);
