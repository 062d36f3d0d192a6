#include "record.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "json_text.h"
#include "printf_format.h"

enum { HOST_NAME_CAPACITY = 256, TIME_CAPACITY = 40 };

static void say(char *reason, size_t capacity, const char *format, ...) PRINTF_FORMAT(3, 4);

static void say(char *reason, size_t capacity, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vsnprintf(reason, capacity, format, args);
    va_end(args);
}

// Opened again for each record: a USB stick pulled out and put back is a new file system, and
// a file moved away is made again.
static int open_for_append(const char *path, char *reason, size_t capacity)
{
    int fd = open(path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0) {
        say(reason, capacity, "cannot write the record %s: %s", path, strerror(errno));
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        say(reason, capacity, "the record %s is not a regular file: records are appended to a file", path);
        close(fd);
        return -1;
    }
    if (flock(fd, LOCK_EX) != 0) {
        say(reason, capacity, "cannot lock the record %s: %s", path, strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

// Whether the file (locked) ends inside a line, as a write cut by a power cut leaves it.
static bool ends_torn(int fd)
{
    struct stat st;
    char last = '\n';
    return fstat(fd, &st) == 0 && st.st_size > 0 && pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n';
}

static int write_whole(int fd, const char *path, const char *bytes, size_t length, char *reason, size_t capacity)
{
    ssize_t n;
    do
        n = write(fd, bytes, length);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        say(reason, capacity, "cannot write the record %s: %s", path, strerror(errno));
        return -1;
    }
    if ((size_t)n != length) {
        say(reason, capacity, "cannot write the record %s: only %lld of %lld bytes were written (disk full?)", path,
            (long long)n, (long long)length);
        return -1;
    }
    if (fsync(fd) != 0) {
        say(reason, capacity, "cannot write the record %s to its disk: %s", path, strerror(errno));
        return -1;
    }
    return 0;
}

int open_record(const char *path, char *reason, size_t capacity)
{
    // A file grown past the size limit must give an error (EFBIG), not end the command.
    signal(SIGXFSZ, SIG_IGN);
    int fd = open_for_append(path, reason, capacity);
    if (fd < 0)
        return -1;
    int result = ends_torn(fd) ? write_whole(fd, path, "\n", 1, reason, capacity) : 0;
    close(fd);
    return result;
}

static void put(char *out, size_t capacity, size_t *used, const char *format, ...) PRINTF_FORMAT(4, 5);

static void put(char *out, size_t capacity, size_t *used, const char *format, ...)
{
    if (*used >= capacity)
        return;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(out + *used, capacity - *used, format, args);
    va_end(args);
    *used = n < 0 ? capacity : *used + (size_t)n;
}

// A JSON string, or null for a null or empty text.
static void put_string(char *out, size_t capacity, size_t *used, const char *text)
{
    if (text == NULL || text[0] == '\0')
        put(out, capacity, used, "null");
    else if (*used >= capacity || !append_json_string(out, capacity, used, text))
        *used = capacity;
}

static void utc_now(char *out, size_t capacity)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm t;
    gmtime_r(&ts.tv_sec, &t);
    char seconds[TIME_CAPACITY];
    strftime(seconds, sizeof seconds, "%Y-%m-%dT%H:%M:%S", &t);
    unsigned milliseconds = (unsigned)(ts.tv_nsec / 1000000) % 1000u;
    snprintf(out, capacity, "%.24s.%03uZ", seconds, milliseconds);
}

size_t format_record(const unit_record *r, char *out, size_t capacity)
{
    char now[TIME_CAPACITY];
    utc_now(now, sizeof now);
    char host[HOST_NAME_CAPACITY];
    if (gethostname(host, sizeof host) != 0)
        host[0] = '\0';
    host[sizeof host - 1] = '\0';
    const adapter_info *a = r->adapter;
    size_t used = 0;
    put(out, capacity, &used, "{\"schema\": %d, \"time\": \"%s\", \"host\": ", (int)RECORD_SCHEMA, now);
    put_string(out, capacity, &used, host);
    put(out, capacity, &used, ", \"port\": ");
    put_string(out, capacity, &used, r->port);
    put(out, capacity, &used, ", \"port_by_id\": ");
    put_string(out, capacity, &used, a != NULL ? a->by_id : NULL);
    put(out, capacity, &used, ", \"usb_vendor\": ");
    put_string(out, capacity, &used, a != NULL ? a->vendor : NULL);
    put(out, capacity, &used, ", \"usb_product\": ");
    put_string(out, capacity, &used, a != NULL ? a->product : NULL);
    put(out, capacity, &used, ", \"usb_serial\": ");
    put_string(out, capacity, &used, a != NULL ? a->serial : NULL);
    put(out, capacity, &used, ", \"image\": ");
    put_string(out, capacity, &used, r->image_name);
    put(out, capacity, &used, ", \"image_bytes\": %d, \"image_sha256\": \"%s\", \"image_crc\": \"0x%04x\"",
        (int)r->image_size, r->image_sha256, (unsigned)r->image_crc);
    put(out, capacity, &used, ", \"tool_version\": \"%s\", \"unit\": %d, \"attempts\": %d, \"outcome\": ", FWU_VERSION,
        (int)r->unit, (int)r->attempts);
    put_string(out, capacity, &used, r->outcome);
    put(out, capacity, &used, ", \"exit_code\": %d, \"message\": ", r->exit_code);
    put_string(out, capacity, &used, r->message);
    put(out, capacity, &used, ", \"bytes\": %d, ", (int)r->bytes);
    if (r->seconds >= 0.0)
        put(out, capacity, &used, "\"seconds\": %.3f, \"bytes_per_second\": %.0f, ", r->seconds, r->bytes_per_second);
    else
        put(out, capacity, &used, "\"seconds\": null, \"bytes_per_second\": null, ");
    if (r->device_crc_known)
        put(out, capacity, &used, "\"device_crc\": \"0x%04x\"}\n", (unsigned)r->device_crc);
    else
        put(out, capacity, &used, "\"device_crc\": null}\n");
    return used < capacity ? used : 0;
}

int append_record(const char *path, const unit_record *r, char *reason, size_t capacity)
{
    // One leading byte kept for the line end that closes a torn line.
    static char line[RECORD_CAPACITY + 1];
    size_t length = format_record(r, line + 1, sizeof line - 1);
    if (length == 0) {
        say(reason, capacity, "the record of %s is too long", r->port);
        return -1;
    }
    int fd = open_for_append(path, reason, capacity);
    if (fd < 0)
        return -1;
    const char *start = line + 1;
    if (ends_torn(fd)) {
        line[0] = '\n';
        start = line;
        length++;
    }
    int result = write_whole(fd, path, start, length, reason, capacity);
    close(fd);
    return result;
}
