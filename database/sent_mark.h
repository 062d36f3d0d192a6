// How far a record file has reached the plant database: FILE.sent beside it holds the byte
// offset of the first line not yet handled, and what the offset belongs to: the file's identity
// (file_identity.h) and a hash of the bytes just before the offset. It is replaced whole (a
// temporary file, flushed, renamed) only after the database committed what lies before it.
// A mark is trusted only while the same file still holds the same bytes before the offset and
// the offset starts a line: a file copied and truncated, moved away and made again, or a mark
// edited by hand is sent again from its start, the ids already in the table passed over.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "file_identity.h"

enum { MARK_TAIL_BYTES = 4096, MARK_HASH_CAPACITY = 65 };

// What a mark at an offset belongs to.
struct mark_key {
    file_identity identity;
    char tail_hash[MARK_HASH_CAPACITY]; // SHA-256 of the MARK_TAIL_BYTES (or fewer) before the offset
    bool line_start;                    // the offset is 0 or follows a line end
};

// The key of the file at `path` at `offset`: false when the file cannot be read that far.
bool mark_key_at(const char *path, int64_t offset, mark_key *out);
bool same_mark_key(const mark_key *a, const mark_key *b);
// The offset in FILE.sent when it is trusted, else 0 (none, unreadable, another file's, not at
// a line start: sending again from the start is harmless). A mark of an older version (a bare
// offset) is trusted only at a line start.
int64_t read_sent_mark(const char *path);
// Moves FILE.sent to `offset`, with its key; a trusted mark further on is kept (another sender
// on the file is ahead), under the record file's lock. 0, or -1 with `reason`.
int write_sent_mark(const char *path, int64_t offset, char *reason, size_t capacity);
