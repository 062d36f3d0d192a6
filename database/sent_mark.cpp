#include "sent_mark.h"

#include <stdio.h>
#include <stdlib.h>

#include "record_file.h"

enum { MARK_PATH_CAPACITY = 4200, MARK_TEXT_CAPACITY = 32 };

int64_t read_sent_mark(const char *path)
{
    char mark[MARK_PATH_CAPACITY];
    snprintf(mark, sizeof mark, "%s.sent", path);
    char text[MARK_TEXT_CAPACITY];
    long n = read_small_file(mark, text, sizeof text - 1);
    if (n <= 0)
        return 0;
    text[n] = '\0';
    char *end = NULL;
    long long v = strtoll(text, &end, 10);
    return end != text && v > 0 ? (int64_t)v : 0;
}

int write_sent_mark(const char *path, int64_t offset, char *reason, size_t capacity)
{
    char mark[MARK_PATH_CAPACITY];
    snprintf(mark, sizeof mark, "%s.sent", path);
    intptr_t lock = lock_record_file(path, reason, capacity);
    if (lock == NO_RECORD_LOCK)
        return -1;
    int result = 0;
    if (read_sent_mark(path) < offset) {
        char text[MARK_TEXT_CAPACITY];
        int length = snprintf(text, sizeof text, "%lld\n", (long long)offset);
        result = replace_small_file(mark, text, (size_t)length, reason, capacity);
    }
    unlock_record_file(lock);
    return result;
}
