#include "waiting_count.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "record_file.h"
#include "sent_mark.h"

enum { COUNT_CHUNK = 65536 };

// How far the file has been counted: to its end as last seen, and to the mark.
struct line_count {
    int64_t end, end_lines;
    int64_t mark, mark_lines;
    mark_key at_end; // what the file held before `end`: a file cut and grown again is counted anew
};

static line_count counted;
static const char *counted_path;

// Adds the line ends between *at and `to` to *lines, moving *at on; false when the file could
// not be read (the count then waits for the next call).
static bool count_up_to(const char *path, int64_t *at, int64_t to, int64_t *lines)
{
    static char chunk[COUNT_CHUNK];
    char reason[RECORD_REASON_CAPACITY];
    while (*at < to) {
        size_t want = to - *at < (int64_t)sizeof chunk ? (size_t)(to - *at) : sizeof chunk;
        long n = read_record_bytes(path, *at, chunk, want, reason, sizeof reason);
        if (n <= 0)
            return false;
        for (long i = 0; i < n; i++)
            *lines += chunk[i] == '\n';
        *at += n;
    }
    return true;
}

long records_waiting(const char *path)
{
    char reason[RECORD_REASON_CAPACITY];
    int64_t size = record_file_size(path, reason, sizeof reason);
    int64_t mark = read_sent_mark(path);
    if (size < 0)
        return 0;
    // Another file, or this one replaced or its mark reset: counted again from the start.
    mark_key now;
    if (path != counted_path || size < counted.end || mark < counted.mark ||
        (counted.end > 0 && (!mark_key_at(path, counted.end, &now) || !same_mark_key(&now, &counted.at_end)))) {
        memset(&counted, 0, sizeof counted);
        counted_path = path;
    }
    if (!count_up_to(path, &counted.end, size, &counted.end_lines) ||
        !count_up_to(path, &counted.mark, mark, &counted.mark_lines) ||
        !mark_key_at(path, counted.end, &counted.at_end))
        return 0;
    int64_t waiting = counted.end_lines - counted.mark_lines;
    return waiting > 0 ? (long)waiting : 0;
}

// FILE.refused only grows while the sender keeps lines in it: counted on from where the last
// call stopped, and from its start again when it is shorter (sent and replaced).
long records_refused(const char *path)
{
    static char refused_path[4200];
    static int64_t at, lines;
    char name[sizeof refused_path];
    snprintf(name, sizeof name, "%s.refused", path);
    char reason[RECORD_REASON_CAPACITY];
    int64_t size = record_file_size(name, reason, sizeof reason);
    if (size <= 0)
        return 0;
    if (strcmp(name, refused_path) != 0 || size < at) {
        snprintf(refused_path, sizeof refused_path, "%s", name);
        at = 0;
        lines = 0;
    }
    count_up_to(name, &at, size, &lines);
    return (long)lines;
}
