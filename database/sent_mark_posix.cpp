/*
 * Provides POSIX reading and locking of a record file, and a plain FILE.sent that holds only the
 * offset. lock_record takes an exclusive flock on a read-only descriptor, which is held until that
 * descriptor is closed. record_file_size and write_sent_mark take this lock, while
 * read_record_bytes reads without it. write_sent_mark writes a temporary file named for the
 * process, syncs it, renames it over the mark and then syncs the folder.
 */
#include "sent_mark.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

enum { MARK_PATH_CAPACITY = 4200 };

// The record file open and locked as an append locks it, or -1.
static int lock_record(const char *path, char *reason, size_t capacity)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        snprintf(reason, capacity, "cannot read the record %s: %s", path, strerror(errno));
        return -1;
    }
    // flock blocks while another holder has the lock; an interrupted wait is retried, and any
    // other error gives up.
    while (flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR)
            continue;
        snprintf(reason, capacity, "cannot lock the record %s: %s", path, strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

int64_t record_file_size(const char *path, char *reason, size_t capacity)
{
    int fd = lock_record(path, reason, capacity);
    if (fd < 0)
        return -1;
    struct stat st;
    // The size is taken while the lock is held, and closing the descriptor releases that lock.
    int64_t size = fstat(fd, &st) == 0 ? (int64_t)st.st_size : -1;
    if (size < 0)
        snprintf(reason, capacity, "cannot read the record %s: %s", path, strerror(errno));
    close(fd); // the lock goes with it
    return size;
}

long read_record_bytes(const char *path, int64_t offset, char *buffer, size_t capacity, char *reason,
                       size_t reason_capacity)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        snprintf(reason, reason_capacity, "cannot read the record %s: %s", path, strerror(errno));
        return -1;
    }
    size_t got = 0;
    // pread loops until capacity bytes are read or the file ends, so the count may be short, and
    // it is 0 when the offset is at or past the end.
    while (got < capacity) {
        ssize_t n = pread(fd, buffer + got, capacity - got, (off_t)(offset + (int64_t)got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            snprintf(reason, reason_capacity, "cannot read the record %s: %s", path, strerror(errno));
            close(fd);
            return -1;
        }
        if (n == 0)
            break;
        got += (size_t)n;
    }
    close(fd);
    return (long)got;
}

int64_t read_sent_mark(const char *path)
{
    char mark[MARK_PATH_CAPACITY];
    snprintf(mark, sizeof mark, "%s.sent", path);
    FILE *f = fopen(mark, "re");
    if (f == NULL)
        return 0;
    char text[32] = "";
    size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    text[n] = '\0';
    char *end = NULL;
    long long v = strtoll(text, &end, 10);
    // Only the leading number counts: text after it is ignored, and a missing or nonpositive
    // number gives 0.
    return end != text && v > 0 ? (int64_t)v : 0;
}

int write_sent_mark(const char *path, int64_t offset, char *reason, size_t capacity)
{
    char mark[MARK_PATH_CAPACITY], temporary[MARK_PATH_CAPACITY];
    snprintf(mark, sizeof mark, "%s.sent", path);
    // The process id in the temporary name keeps processes that write marks at the same time from
    // sharing one temporary file.
    snprintf(temporary, sizeof temporary, "%s.sent.%ld", path, (long)getpid());
    int lock = lock_record(path, reason, capacity);
    if (lock < 0)
        return -1;
    // This is read under the lock, so a mark already at or past the offset is kept and counts as
    // success.
    if (read_sent_mark(path) >= offset) {
        close(lock);
        return 0;
    }
    int fd = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0644);
    char text[32];
    int length = snprintf(text, sizeof text, "%" PRId64 "\n", offset);
    // The sync comes before the rename, so the name never points at a file whose bytes are not yet
    // on disk.
    bool done = fd >= 0 && write(fd, text, (size_t)length) == length && fsync(fd) == 0;
    // errno is saved here because close may change it.
    int error = errno;
    if (fd >= 0)
        close(fd);
    if (done && rename(temporary, mark) != 0) {
        error = errno;
        done = false;
    }
    if (!done) {
        snprintf(reason, capacity, "cannot write %s: %s", mark, strerror(error));
        unlink(temporary);
        close(lock);
        return -1;
    }
    // The rename itself on the disk: the folder's entry.
    char folder[MARK_PATH_CAPACITY];
    snprintf(folder, sizeof folder, "%s", mark);
    char *slash = strrchr(folder, '/');
    if (slash != NULL) {
        // Example: "/r.sent" keeps "/" as the folder, and "logs/r.sent" becomes "logs".
        slash[slash == folder ? 1 : 0] = '\0';
    } else {
        // A bare name lives in the working folder.
        snprintf(folder, sizeof folder, ".");
    }
    int dir = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        // A folder that cannot be opened or synced is not reported, since the rename has already
        // happened.
        fsync(dir);
        close(dir);
    }
    close(lock);
    return 0;
}
