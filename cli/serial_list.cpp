/*
 * Hands out serials in the order of a text list, one per line, tracking the next line in a
 * position file (list.next) that also names the serial handed out last. read_list loads the list
 * whole. Under the record file's lock, stand reads the position and checks that the line before it
 * still holds that serial. take_listed_serial then takes the next line, checks it with
 * field_of_serial_text, and rewrites the position before returning the text. check_serial_list
 * runs the same position check, then requires every line to pass field_of_serial_text with none
 * repeated and at least one left.
 */
#include "serial_list.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "record_file.h"
#include "serial_counter.h"

enum { POSITION_PATH_CAPACITY = 4096, POSITION_TEXT_CAPACITY = 160, LINE_CAPACITY = SERIAL_TEXT_MAX + 2 };

// The list, read whole (it is small: a serial a line); null with `reason`.
static char *read_list(const char *path, long *length, char *reason, size_t capacity)
{
    FILE *f = fopen(path, "rb");
    if (f == NULL) {
        snprintf(reason, capacity, "cannot read the serial list %s: %s", path, strerror(errno));
        return NULL;
    }
    // One byte past the limit is read so an overlong file shows as n above SERIAL_LIST_MAX_BYTES;
    // the extra byte also holds the terminator.
    char *text = (char *)malloc(SERIAL_LIST_MAX_BYTES + 1);
    size_t n = text != NULL ? fread(text, 1, SERIAL_LIST_MAX_BYTES + 1, f) : 0;
    bool failed = ferror(f) != 0;
    fclose(f);
    if (text == NULL || failed || n > SERIAL_LIST_MAX_BYTES) {
        snprintf(reason, capacity, "cannot read the serial list %s: %s", path,
                 text == NULL ? "out of memory" : failed ? "a read failed" : "longer than 16 MiB");
        free(text);
        return NULL;
    }
    text[n] = '\0';
    *length = (long)n;
    return text;
}

// Line `number` (from 1) of `text` without its line end (a "\r" before it dropped): false
// when the list has fewer lines, or the line is too long for a serial.
static bool list_line(const char *text, long length, long number, char *out, size_t capacity, bool *too_long)
{
    *too_long = false;
    long at = 0;
    // Skips number-1 line ends: for "A\nB\n" and number 2 it stops at offset 2.
    for (long k = 1; k < number; k++) {
        const char *end = (const char *)memchr(text + at, '\n', (size_t)(length - at));
        if (end == NULL)
            return false;
        at = (long)(end - text) + 1;
    }
    if (at >= length)
        return false;
    const char *end = (const char *)memchr(text + at, '\n', (size_t)(length - at));
    size_t n = end != NULL ? (size_t)(end - (text + at)) : (size_t)(length - at);
    if (n > 0 && text[at + (long)n - 1] == '\r')
        n--;
    // A line too long for out is reported as found, with too_long set and out left unwritten.
    if (n + 1 > capacity) {
        *too_long = true;
        return true;
    }
    memcpy(out, text + at, n);
    out[n] = '\0';
    return true;
}

// FILE.next: "next N" and "last TEXT" (the serial of line N-1; none before the first).
static void position_path(const char *list_path, char *out, size_t capacity)
{
    snprintf(out, capacity, "%s.next", list_path);
}

static bool read_position(const char *list_path, long *next, char *last, size_t last_capacity, char *reason,
                          size_t capacity)
{
    char path[POSITION_PATH_CAPACITY], text[POSITION_TEXT_CAPACITY];
    position_path(list_path, path, sizeof path);
    *next = 1;
    last[0] = '\0';
    long n = read_small_file(path, text, sizeof text - 1);
    if (n < 0)
        return true;
    text[n] = '\0';
    char *end = NULL;
    long v = strncmp(text, "next ", 5) == 0 ? strtol(text + 5, &end, 10) : 0;
    const char *after = end != NULL ? end : text;
    // A missing "next " prefix leaves end null and v zero, so it is refused like a zero line.
    if (v < 1 || strncmp(after, "\nlast ", 6) != 0 || strchr(after + 6, '\n') == NULL) {
        snprintf(reason, capacity, "%s does not say where the serial list stands: mend or remove it", path);
        return false;
    }
    size_t l = (size_t)(strchr(after + 6, '\n') - (after + 6));
    if (l + 1 > last_capacity)
        l = last_capacity - 1;
    memcpy(last, after + 6, l);
    last[l] = '\0';
    *next = v;
    return true;
}

// Where the list stands, checked against the list: the line before it must be the serial
// handed out last.
static int stand(const char *list_path, const char *text, long length, long *next, char *reason, size_t capacity)
{
    char last[LINE_CAPACITY], line[LINE_CAPACITY];
    if (!read_position(list_path, next, last, sizeof last, reason, capacity))
        return SERIAL_NOT_TAKEN;
    bool too_long = false;
    if (*next > 1 && (!list_line(text, length, *next - 1, line, sizeof line, &too_long) || too_long ||
                      strcmp(line, last) != 0)) {
        snprintf(reason, capacity, "the serial list %s changed: line %ld is no longer '%s', handed out last", list_path,
                 *next - 1, last);
        return SERIAL_NOT_TAKEN;
    }
    return SERIAL_TAKEN;
}

static int compare_lines(const void *a, const void *b)
{
    return strcmp(*(char *const *)a, *(char *const *)b);
}

int check_serial_list(const char *list_path, const char *record_path, const serial_format *f, char *reason,
                      size_t capacity)
{
    long length = 0;
    char *text = read_list(list_path, &length, reason, capacity);
    if (text == NULL)
        return -1;
    int result = 0;
    // The lock is held only while the position is read and checked; the rest works on the copy in
    // memory.
    intptr_t lock = lock_record_file(record_path, reason, capacity);
    long next = 1;
    if (lock == NO_RECORD_LOCK || stand(list_path, text, length, &next, reason, capacity) != SERIAL_TAKEN)
        result = -1;
    if (lock != NO_RECORD_LOCK)
        unlock_record_file(lock);
    // Every line a serial, none twice: a wrong list stops the bench before a unit gets one. The
    // lines are cut in place and sorted to find a repeat.
    long lines = 0;
    // Counts line ends plus a last line without one: "A\nB" and "A\nB\n" both count 2, and an
    // empty list counts 0.
    for (long at = 0; at < length; at++)
        lines += text[at] == '\n' || at == length - 1;
    char **sorted = result == 0 && lines > 0 ? (char **)malloc((size_t)lines * sizeof *sorted) : NULL;
    if (result == 0 && lines > 0 && sorted == NULL) {
        snprintf(reason, capacity, "out of memory for the serial list %s", list_path);
        result = -1;
    }
    char why[SERIAL_REASON_CAPACITY];
    uint8_t field[SERIAL_FIELD_MAX];
    long k = 0;
    for (long at = 0; result == 0 && at < length; k++) {
        char *line = text + at;
        char *end = (char *)memchr(line, '\n', (size_t)(length - at));
        size_t n = end != NULL ? (size_t)(end - line) : (size_t)(length - at);
        at += (long)n + 1;
        if (n > 0 && line[n - 1] == '\r')
            n--;
        // Lines are cut in place over their line end or "\r"; a last line without a line end stops
        // at the terminator read_list added.
        line[n] = '\0';
        if (n > SERIAL_TEXT_MAX || !field_of_serial_text(f, line, field, why, sizeof why)) {
            snprintf(reason, capacity, "line %ld of the serial list %s: %s", k + 1, list_path,
                     n > SERIAL_TEXT_MAX ? "longer than any serial" : why);
            result = -1;
        }
        sorted[k] = line;
    }
    if (result == 0 && sorted != NULL) {
        // Sorting makes equal serials neighbours, so one pass over adjacent pairs finds any
        // repeat.
        qsort(sorted, (size_t)lines, sizeof *sorted, compare_lines);
        for (long j = 1; result == 0 && j < lines; j++)
            if (strcmp(sorted[j], sorted[j - 1]) == 0) {
                snprintf(reason, capacity, "the serial list %s holds '%s' twice", list_path, sorted[j]);
                result = -1;
            }
    }
    free(sorted);
    // A position past the last line leaves nothing: with 2 lines and next 3 the list is spent, and
    // an empty list always fails here.
    if (result == 0 && next > lines) {
        snprintf(reason, capacity, "every serial of the list %s was handed out (%ld lines)", list_path, lines);
        result = -1;
    }
    free(text);
    return result;
}

int take_listed_serial(const char *list_path, const char *record_path, const serial_format *f, uint8_t *field,
                       char *text_out, size_t text_capacity, char *reason, size_t capacity)
{
    long length = 0;
    char *text = read_list(list_path, &length, reason, capacity);
    if (text == NULL)
        return SERIAL_NOT_TAKEN;
    intptr_t lock = lock_record_file(record_path, reason, capacity);
    if (lock == NO_RECORD_LOCK) {
        free(text);
        return SERIAL_NOT_TAKEN;
    }
    long next = 1;
    int r = stand(list_path, text, length, &next, reason, capacity);
    char line[LINE_CAPACITY];
    bool too_long = false;
    if (r == SERIAL_TAKEN && !list_line(text, length, next, line, sizeof line, &too_long)) {
        snprintf(reason, capacity, "every serial of the list %s was handed out", list_path);
        r = SERIAL_USED_UP;
    }
    char why[SERIAL_REASON_CAPACITY];
    if (r == SERIAL_TAKEN && (too_long || !field_of_serial_text(f, line, field, why, sizeof why))) {
        snprintf(reason, capacity, "line %ld of the serial list %s: %s", next, list_path,
                 too_long ? "longer than any serial" : why);
        r = SERIAL_NOT_TAKEN;
    }
    if (r == SERIAL_TAKEN) {
        char path[POSITION_PATH_CAPACITY], position[POSITION_TEXT_CAPACITY];
        position_path(list_path, path, sizeof path);
        int n = snprintf(position, sizeof position, "next %ld\nlast %s\n", next + 1, line);
        if (replace_small_file(path, position, (size_t)n, reason, capacity) != 0)
            r = SERIAL_NOT_TAKEN;
        else
            snprintf(text_out, text_capacity, "%s", line);
    }
    unlock_record_file(lock);
    free(text);
    return r;
}
