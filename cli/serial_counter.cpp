/*
 * Hands out serial numbers from a counter file kept beside the record file, under the record
 * file's lock. read_counter parses the counter or falls back to start. next_serial only reads it,
 * while take_serial checks the number against end and writes the counter past it before returning
 * the number.
 */
#include "serial_counter.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "record_file.h"

enum { COUNTER_TEXT_CAPACITY = 64 };

void serial_counter_path(const char *record_path, char *out, size_t capacity)
{
    snprintf(out, capacity, "%s.serial", record_path);
}

// The counter's file holds "next N" and a line end; anything else is a counter that cannot be
// trusted, and no number is handed out from it.
static int read_counter(const char *path, uint64_t start, uint64_t *next, char *reason, size_t capacity)
{
    char text[COUNTER_TEXT_CAPACITY];
    long n = read_small_file(path, text, sizeof text - 1);
    // A counter that cannot be read counts as none yet, so numbering begins at start.
    if (n < 0) {
        *next = start;
        return SERIAL_TAKEN;
    }
    text[n] = '\0';
    char *end = NULL;
    errno = 0;
    // Without "next " and a digit, end stays null and the text is refused; errno catches an
    // overflowing number, and strcmp refuses anything after the digits except one line end.
    unsigned long long v = strncmp(text, "next ", 5) == 0 && text[5] >= '0' && text[5] <= '9'
                               ? strtoull(text + 5, &end, 10)
                               : 0;
    if (end == NULL || errno != 0 || strcmp(end, "\n") != 0) {
        snprintf(reason, capacity, "the serial counter %s does not hold 'next N': mend or remove it", path);
        return SERIAL_NOT_TAKEN;
    }
    *next = v > start ? (uint64_t)v : start;
    return SERIAL_TAKEN;
}

int next_serial(const char *record_path, uint64_t start, uint64_t *next, char *reason, size_t capacity)
{
    char path[SERIAL_COUNTER_PATH_CAPACITY];
    serial_counter_path(record_path, path, sizeof path);
    intptr_t lock = lock_record_file(record_path, reason, capacity);
    if (lock == NO_RECORD_LOCK)
        return SERIAL_NOT_TAKEN;
    int r = read_counter(path, start, next, reason, capacity);
    unlock_record_file(lock);
    return r;
}

int take_serial(const char *record_path, uint64_t start, uint64_t end, uint64_t *number, char *reason,
                size_t capacity)
{
    char path[SERIAL_COUNTER_PATH_CAPACITY];
    serial_counter_path(record_path, path, sizeof path);
    intptr_t lock = lock_record_file(record_path, reason, capacity);
    if (lock == NO_RECORD_LOCK)
        return SERIAL_NOT_TAKEN;
    uint64_t next = 0;
    int r = read_counter(path, start, &next, reason, capacity);
    if (r == SERIAL_TAKEN && next > end) {
        snprintf(reason, capacity, "every serial number to %llu was handed out (%s)", (unsigned long long)end, path);
        r = SERIAL_USED_UP;
    }
    if (r == SERIAL_TAKEN) {
        char text[COUNTER_TEXT_CAPACITY];
        // The counter moves past the number on disk before *number is set: taking 7 writes "next
        // 8\n", and a failed write returns no number.
        int n = snprintf(text, sizeof text, "next %llu\n", (unsigned long long)next + 1u);
        if (replace_small_file(path, text, (size_t)n, reason, capacity) != 0)
            r = SERIAL_NOT_TAKEN;
        else
            *number = next;
    }
    unlock_record_file(lock);
    return r;
}
