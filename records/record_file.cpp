#include "record_file.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "printf_format.h"
#include "record_file_calls.h"

enum {
    SEARCH_CHUNK = 65536,
    SEARCH_TEXT_CAPACITY = 256 // far above a record id with its key
};

static void say(char *reason, size_t capacity, const char *format, ...) PRINTF_FORMAT(3, 4);

static void say(char *reason, size_t capacity, const char *format, ...)
{
    if (capacity == 0)
        return;
    va_list args;
    va_start(args, format);
    vsnprintf(reason, capacity, format, args);
    va_end(args);
}

// Opened again for each record: a USB stick pulled out and put back is a new file system, and
// a file moved away is made again. A stop that comes meanwhile (Ctrl-C, the command's finish or
// stop order) does not end the waits for the file and its lock: the record is written all the same.
static record_handle open_locked(const char *path, int purpose, char *reason, size_t capacity)
{
    char why[SYSTEM_ERROR_CAPACITY] = "";
    record_handle file = record_open(path, purpose, why, sizeof why);
    if (file == NO_RECORD_HANDLE) {
        say(reason, capacity, "cannot %s the record %s: %s", purpose == RECORD_FOR_APPEND ? "write" : "read", path,
            why);
        return NO_RECORD_HANDLE;
    }
    if (!record_is_regular(file)) {
        say(reason, capacity, "the record %s is %s: records are appended to a file", path, RECORD_NOT_A_FILE);
        record_close(file);
        return NO_RECORD_HANDLE;
    }
    if (!record_lock(file, why, sizeof why)) {
        say(reason, capacity, "cannot lock the record %s: %s", path, why);
        record_close(file);
        return NO_RECORD_HANDLE;
    }
    return file;
}

// Under the lock: `body` (whole lines, or nothing) after a "\n" when the file ends inside a line,
// as a write cut by a power cut leaves it. When the disk refuses part of it, the file is cut
// back to its length before the write, still under the lock: no fragment stays for the next
// record to follow.
static int append_locked(record_handle file, const char *path, const char *body, size_t length, char *reason,
                         size_t capacity)
{
    static char bytes[RECORD_LINE_CAPACITY];
    char why[SYSTEM_ERROR_CAPACITY] = "";
    int64_t before = record_size(file, why, sizeof why);
    if (before < 0) {
        say(reason, capacity, "cannot read the record %s: %s", path, why);
        return -1;
    }
    char last = '\n';
    size_t total = 0;
    if (before > 0 && record_read_at(file, before - 1, &last, 1, why, sizeof why) == 1 && last != '\n')
        bytes[total++] = '\n';
    if (length > sizeof bytes - total) {
        say(reason, capacity, "cannot write the record %s: a line longer than %d bytes", path,
            (int)RECORD_LINE_CAPACITY - 2);
        return -1;
    }
    memcpy(bytes + total, body, length);
    total += length;
    if (total == 0)
        return 0;
    why[0] = '\0';
    size_t done = record_write(file, bytes, total, why, sizeof why);
    if (done == 0 && why[0] != '\0') {
        say(reason, capacity, "cannot write the record %s: %s", path, why);
        return -1;
    }
    if (done < total) {
        bool cut = record_cut(file, before);
        say(reason, capacity, "cannot write the record %s: only %lld of %lld bytes were written (%s)%s", path,
            (long long)done, (long long)total, why[0] != '\0' ? why : "disk full?",
            cut ? "; they were taken back" : "");
        return -1;
    }
    if (!record_sync(file, why, sizeof why)) {
        say(reason, capacity, "cannot write the record %s to its disk: %s", path, why);
        return -1;
    }
    return 0;
}

int open_record(const char *path, char *reason, size_t capacity)
{
    record_handle file = open_locked(path, RECORD_FOR_APPEND, reason, capacity);
    if (file == NO_RECORD_HANDLE)
        return -1;
    int result = append_locked(file, path, "", 0, reason, capacity);
    record_close(file);
    return result;
}

int append_record_line(const char *path, const char *line, char *reason, size_t capacity)
{
    static char body[RECORD_LINE_CAPACITY];
    if (capacity > 0)
        reason[0] = '\0';
    // Room for the line end that closes a torn line, and its own.
    size_t length = strnlen(line, RECORD_LINE_CAPACITY);
    if (length > RECORD_LINE_CAPACITY - 2) {
        say(reason, capacity, "cannot write the record %s: a line longer than %d bytes", path,
            (int)RECORD_LINE_CAPACITY - 2);
        return -1;
    }
    if (memchr(line, '\n', length) != NULL || memchr(line, '\r', length) != NULL) {
        say(reason, capacity, "cannot write the record %s: a record is one line", path);
        return -1;
    }
    memcpy(body, line, length);
    body[length] = '\n';
    record_handle file = open_locked(path, RECORD_FOR_APPEND, reason, capacity);
    if (file == NO_RECORD_HANDLE)
        return -1;
    int result = append_locked(file, path, body, length + 1, reason, capacity);
    record_close(file);
    return result;
}

// Reads exactly `length` bytes from `offset` unless the file ends first: how many, or -1.
static long read_span(record_handle file, int64_t offset, char *buffer, size_t length, char *why, size_t capacity)
{
    size_t got = 0;
    while (got < length) {
        long n = record_read_at(file, offset + (int64_t)got, buffer + got, length - got, why, capacity);
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += (size_t)n;
    }
    return (long)got;
}

bool record_file_holds(const char *path, const char *text, int64_t *bytes_read)
{
    static char chunk[SEARCH_CHUNK + SEARCH_TEXT_CAPACITY];
    if (bytes_read != NULL)
        *bytes_read = 0;
    size_t n = strnlen(text, SEARCH_TEXT_CAPACITY);
    char reason[RECORD_REASON_CAPACITY], why[SYSTEM_ERROR_CAPACITY];
    if (n == 0 || n >= SEARCH_TEXT_CAPACITY)
        return false;
    record_handle file = open_locked(path, RECORD_FOR_READ, reason, sizeof reason);
    if (file == NO_RECORD_HANDLE)
        return false;
    int64_t size = record_size(file, why, sizeof why);
    bool found = false;
    // Chunk by chunk from the end back, each with the first n - 1 bytes of the one after it, so
    // that the text is found across a chunk's end. A record id is 32 random hex digits: it
    // appears only where its record does.
    for (int64_t end = size; !found && end > 0;) {
        int64_t start = end > SEARCH_CHUNK ? end - SEARCH_CHUNK : 0;
        int64_t stop = size - end > (int64_t)n - 1 ? end + (int64_t)n - 1 : size;
        long got = read_span(file, start, chunk, (size_t)(stop - start), why, sizeof why);
        if (got < 0)
            break;
        if (bytes_read != NULL)
            *bytes_read += got;
        for (long at = 0; !found && at + (long)n <= got; at++)
            found = memcmp(chunk + at, text, n) == 0;
        end = start;
    }
    record_close(file);
    return found;
}

int64_t record_file_size(const char *path, char *reason, size_t capacity)
{
    record_handle file = open_locked(path, RECORD_FOR_READ, reason, capacity);
    if (file == NO_RECORD_HANDLE)
        return -1;
    char why[SYSTEM_ERROR_CAPACITY] = "";
    int64_t size = record_size(file, why, sizeof why);
    if (size < 0)
        say(reason, capacity, "cannot read the record %s: %s", path, why);
    record_close(file);
    return size;
}

long read_record_bytes(const char *path, int64_t offset, char *buffer, size_t capacity, char *reason,
                       size_t reason_capacity)
{
    // Under the lock: on Windows an append's lock refuses other readers the whole file.
    record_handle file = open_locked(path, RECORD_FOR_READ, reason, reason_capacity);
    if (file == NO_RECORD_HANDLE)
        return -1;
    char why[SYSTEM_ERROR_CAPACITY] = "";
    long got = read_span(file, offset, buffer, capacity, why, sizeof why);
    if (got < 0)
        say(reason, reason_capacity, "cannot read the record %s: %s", path, why);
    record_close(file);
    return got;
}

long read_small_file(const char *path, char *out, size_t capacity)
{
    char why[SYSTEM_ERROR_CAPACITY];
    record_handle file = record_open(path, RECORD_FOR_READ, why, sizeof why);
    if (file == NO_RECORD_HANDLE)
        return -1;
    long got = read_span(file, 0, out, capacity, why, sizeof why);
    record_close(file);
    return got;
}

intptr_t lock_record_file(const char *path, char *reason, size_t capacity)
{
    record_handle file = open_locked(path, RECORD_FOR_READ, reason, capacity);
    return file == NO_RECORD_HANDLE ? (intptr_t)NO_RECORD_LOCK : (intptr_t)file;
}

void unlock_record_file(intptr_t lock)
{
    if (lock != NO_RECORD_LOCK)
        record_close((record_handle)lock);
}
