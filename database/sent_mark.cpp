/*
 * Builds and checks the key that ties a sent mark to one file's bytes, and reads and writes
 * FILE.sent with that key. write_sent_mark computes the key at the new offset and reads the
 * current mark. It then writes under the record lock only when the mark moves forward.
 * read_sent_mark recomputes the key at the stored offset and trusts the offset only when that key
 * matches the stored one.
 */
#include "sent_mark.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "record_file.h"
#include "sha256.h"

enum { MARK_PATH_CAPACITY = 4200, MARK_TEXT_CAPACITY = 160 };

bool mark_key_at(const char *path, int64_t offset, mark_key *out)
{
    // Static, so up to MARK_TAIL_BYTES stay off the stack; calls must not overlap.
    static char tail[MARK_TAIL_BYTES];
    memset(out, 0, sizeof *out);
    if (offset < 0 || !file_identity_of(path, &out->identity))
        return false;
    // Example: offset 10000 hashes bytes 5904 to 9999; offset 100 hashes bytes 0 to 99.
    int64_t from = offset > MARK_TAIL_BYTES ? offset - MARK_TAIL_BYTES : 0;
    size_t want = (size_t)(offset - from);
    char reason[RECORD_REASON_CAPACITY];
    long got = want > 0 ? read_record_bytes(path, from, tail, want, reason, sizeof reason) : 0;
    // A short read means the file is now shorter than the offset, so there is no key.
    if (got != (long)want)
        return false;
    sha256_hex((const uint8_t *)tail, want, out->tail_hash);
    // Offset 0 counts as a line start; otherwise the byte just before the offset must be a line
    // end.
    out->line_start = want == 0 || tail[want - 1] == '\n';
    return true;
}

bool same_mark_key(const mark_key *a, const mark_key *b)
{
    return a->identity.volume == b->identity.volume && a->identity.file == b->identity.file &&
           a->line_start == b->line_start && strcmp(a->tail_hash, b->tail_hash) == 0;
}

static void mark_path(const char *path, char *mark, size_t capacity)
{
    snprintf(mark, capacity, "%s.sent", path);
}

int64_t read_sent_mark(const char *path)
{
    char mark[MARK_PATH_CAPACITY];
    mark_path(path, mark, sizeof mark);
    char text[MARK_TEXT_CAPACITY];
    long n = read_small_file(mark, text, sizeof text - 1);
    if (n <= 0)
        return 0;
    text[n] = '\0';
    char *end = NULL;
    long long offset = strtoll(text, &end, 10);
    // A missing, unparsable or nonpositive offset means sending from the file's start.
    if (end == text || offset <= 0)
        return 0;
    mark_key now;
    // The key is taken in the file as it is now, so a file cut below the mark, or a mark inside a
    // line, yields 0.
    if (!mark_key_at(path, (int64_t)offset, &now) || !now.line_start)
        return 0;
    unsigned long long volume = 0, file = 0;
    char hash[MARK_HASH_CAPACITY] = "";
    // The fields follow the offset as write_sent_mark writes them: volume and file in hex, then at
    // most 64 hash characters.
    int fields = sscanf(end, " %llx %llx %64s", &volume, &file, hash);
    if (fields <= 0) // a bare offset, as older versions wrote it
        return (int64_t)offset;
    mark_key kept;
    kept.identity.volume = (uint64_t)volume;
    kept.identity.file = (uint64_t)file;
    snprintf(kept.tail_hash, sizeof kept.tail_hash, "%s", hash);
    kept.line_start = true;
    // Two fields out of three count as a damaged mark and give 0.
    return fields == 3 && same_mark_key(&kept, &now) ? (int64_t)offset : 0;
}

int write_sent_mark(const char *path, int64_t offset, char *reason, size_t capacity)
{
    mark_key key;
    if (!mark_key_at(path, offset, &key) || !key.line_start) {
        snprintf(reason, capacity, "cannot mark %s sent to byte %lld: the file changed under the sender", path,
                 (long long)offset);
        return -1;
    }
    // Judged before the lock, which the reads of the record take themselves.
    int64_t ahead = read_sent_mark(path);
    char mark[MARK_PATH_CAPACITY];
    mark_path(path, mark, sizeof mark);
    intptr_t lock = lock_record_file(path, reason, capacity);
    if (lock == NO_RECORD_LOCK)
        return -1;
    int result = 0;
    // A trusted mark already at or past the offset is left alone, and the call still returns 0.
    if (ahead < offset) {
        char text[MARK_TEXT_CAPACITY];
        int length = snprintf(text, sizeof text, "%lld %llx %llx %s\n", (long long)offset,
                              (unsigned long long)key.identity.volume, (unsigned long long)key.identity.file,
                              key.tail_hash);
        result = replace_small_file(mark, text, (size_t)length, reason, capacity);
    }
    unlock_record_file(lock);
    return result;
}
