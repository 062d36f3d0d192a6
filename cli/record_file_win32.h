// Appending one line to a record file that several processes on one bench share, on Windows:
// whole lines only, each on a line of its own even after a torn last line, and on the disk
// before the call returns.
#pragma once

#include <stddef.h>

enum {
    RECORD_LINE_CAPACITY = 65536, // the longest line with its line end, and a leading one
    RECORD_FILE_REASON_CAPACITY = 512
};

// Appends `line` (no line end of its own, and none inside it) and "\n" to the file at `path` (UTF-8),
// made when missing: opened for appending with reading and writing shared, locked whole with
// LockFileEx, a "\n" first when the file ends inside a line, one WriteFile, FlushFileBuffers,
// unlocked. Returns 0, or -1 with one line (no line end) in `reason`; after a failed write or
// flush, part of the line may be in the file, and the next append starts a fresh line.
int append_record_line(const char *path, const char *line, char *reason, size_t reason_capacity);
