// The record file on Linux (cli_host.h, record.h): appended with O_APPEND under an flock, then
// fsync.
#include "cli_host.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "record.h"

// Opened again for each record: a USB stick pulled out and put back is a new file system, and
// a file moved away is made again. A stop that comes meanwhile (Ctrl-C, the command's finish or
// stop order) interrupts the waits for the file and its lock; the record is written all the same.
static int open_for_append(const char *path, char *reason, size_t capacity)
{
    int fd;
    do
        fd = open(path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        snprintf(reason, capacity, "cannot write the record %s: %s", path, strerror(errno));
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        snprintf(reason, capacity, "the record %s is not a regular file: records are appended to a file", path);
        close(fd);
        return -1;
    }
    int locked;
    do
        locked = flock(fd, LOCK_EX);
    while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        snprintf(reason, capacity, "cannot lock the record %s: %s", path, strerror(errno));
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
    if (fstat(fd, &st) != 0 || st.st_size <= 0)
        return false;
    ssize_t n;
    do
        n = pread(fd, &last, 1, st.st_size - 1);
    while (n < 0 && errno == EINTR);
    return n == 1 && last != '\n';
}

// One write normally; a write cut short (a signal, a disk filling up) goes on from where it
// stopped, still under the lock, so that the line stays whole. When the disk refuses the rest,
// the file is cut back to its length before the write (still under the lock): no fragment stays
// for the next record to follow.
static int write_whole(int fd, const char *path, const char *bytes, size_t length, char *reason, size_t capacity)
{
    struct stat before;
    bool known = fstat(fd, &before) == 0;
    size_t done = 0;
    while (done < length) {
        ssize_t n = write(fd, bytes + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && done == 0) {
            snprintf(reason, capacity, "cannot write the record %s: %s", path, strerror(errno));
            return -1;
        }
        if (n <= 0) {
            int error = errno;
            int cut = -1;
            if (known) {
                do
                    cut = ftruncate(fd, before.st_size);
                while (cut != 0 && errno == EINTR);
            }
            snprintf(reason, capacity, "cannot write the record %s: only %lld of %lld bytes were written (%s)%s", path,
                     (long long)done, (long long)length, n < 0 ? strerror(error) : "disk full?",
                     cut == 0 ? "; they were taken back" : "");
            return -1;
        }
        done += (size_t)n;
    }
    int synced;
    do
        synced = fsync(fd);
    while (synced != 0 && errno == EINTR);
    if (synced != 0) {
        snprintf(reason, capacity, "cannot write the record %s to its disk: %s", path, strerror(errno));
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

// One leading byte kept for the line end that closes a torn line.
int append_record_text(const char *path, const char *text, size_t length, char *reason, size_t capacity)
{
    static char line[RECORD_CAPACITY + 1];
    if (length > RECORD_CAPACITY) {
        snprintf(reason, capacity, "the record for %s is too long", path);
        return -1;
    }
    memcpy(line + 1, text, length);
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
