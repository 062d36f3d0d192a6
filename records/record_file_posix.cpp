// The record file's calls on Linux (record_file_calls.h): flock, O_APPEND, fsync; each call
// that a signal interrupts is made again.
#include "record_file.h"
#include "record_file_calls.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

enum { SMALL_PATH_CAPACITY = 4200 };

const char *const RECORD_NOT_A_FILE = "not a regular file";

static void system_error(int error, char *why, size_t capacity)
{
    snprintf(why, capacity, "%s", strerror(error));
}

record_handle record_open(const char *path, int purpose, char *why, size_t capacity)
{
    // Appending opens read-write because append_locked reads the last byte and record_cut
    // truncates. O_APPEND puts each write at the end even after another process grew the file.
    // Reading has no O_CREAT, so a missing file fails with ENOENT.
    int flags = O_CLOEXEC | O_NOCTTY | (purpose == RECORD_FOR_APPEND ? O_RDWR | O_APPEND | O_CREAT : O_RDONLY);
    // A file grown past the size limit must give an error (EFBIG), not end the command.
    if (purpose == RECORD_FOR_APPEND)
        signal(SIGXFSZ, SIG_IGN);
    int fd;
    do
        fd = open(path, flags, 0644);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        system_error(errno, why, capacity);
    return fd < 0 ? (record_handle)NO_RECORD_HANDLE : (record_handle)fd;
}

bool record_is_regular(record_handle file)
{
    struct stat st;
    return fstat((int)file, &st) == 0 && S_ISREG(st.st_mode);
}

bool record_lock(record_handle file, char *why, size_t capacity)
{
    // Blocks until every other holder lets go. A signal's EINTR starts the wait again rather than
    // ending it.
    int locked;
    do
        locked = flock((int)file, LOCK_EX);
    while (locked != 0 && errno == EINTR);
    if (locked != 0)
        system_error(errno, why, capacity);
    return locked == 0;
}

void record_close(record_handle file)
{
    close((int)file); // the lock goes with it
}

int64_t record_size(record_handle file, char *why, size_t capacity)
{
    struct stat st;
    if (fstat((int)file, &st) == 0)
        return (int64_t)st.st_size;
    system_error(errno, why, capacity);
    return -1;
}

long record_read_at(record_handle file, int64_t offset, char *buffer, size_t length, char *why, size_t capacity)
{
    ssize_t n;
    // pread leaves the descriptor's offset alone, so appends through the same descriptor still
    // land at the end. It returns 0 past the end.
    do
        n = pread((int)file, buffer, length, (off_t)offset);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        system_error(errno, why, capacity);
    return (long)n;
}

// Goes on after a partial write. A write of 0 bytes stops the loop without touching `why`, which
// is how a caller sees a short count with no reason.
size_t record_write(record_handle file, const char *bytes, size_t length, char *why, size_t capacity)
{
    size_t done = 0;
    while (done < length) {
        ssize_t n = write((int)file, bytes + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            system_error(errno, why, capacity);
        if (n <= 0)
            break;
        done += (size_t)n;
    }
    return done;
}

// Carries no reason out; append_locked only reports whether the bytes were taken back.
bool record_cut(record_handle file, int64_t size)
{
    int cut;
    do
        cut = ftruncate((int)file, (off_t)size);
    while (cut != 0 && errno == EINTR);
    return cut == 0;
}

bool record_sync(record_handle file, char *why, size_t capacity)
{
    int synced;
    do
        synced = fsync((int)file);
    while (synced != 0 && errno == EINTR);
    if (synced != 0)
        system_error(errno, why, capacity);
    return synced == 0;
}

int replace_small_file(const char *path, const char *bytes, size_t length, char *reason, size_t capacity)
{
    char temporary[SMALL_PATH_CAPACITY];
    // Naming the temporary by process id keeps two processes replacing the same file from writing
    // into one temporary.
    snprintf(temporary, sizeof temporary, "%s.%ld", path, (long)getpid());
    int fd;
    do
        fd = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0644);
    while (fd < 0 && errno == EINTR);
    char why[SYSTEM_ERROR_CAPACITY] = "";
    bool done = fd >= 0 && record_write(fd, bytes, length, why, sizeof why) == length && record_sync(fd, why, sizeof why);
    // Taken before close, which may change errno.
    int error = errno;
    if (fd >= 0)
        close(fd);
    // The rename swaps the whole file in one step, so a reader sees the old bytes or the new,
    // never a mix.
    if (done && rename(temporary, path) != 0) {
        error = errno;
        done = false;
    }
    if (!done) {
        snprintf(reason, capacity, "cannot write %s: %s", path, strerror(error));
        unlink(temporary);
        return -1;
    }
    // The rename itself on the disk: the folder's entry.
    char folder[SMALL_PATH_CAPACITY];
    snprintf(folder, sizeof folder, "%s", path);
    // "/r/mark" gives "/r", "/mark" gives "/" (the slash at index 0 is kept), and "mark" gives
    // ".".
    char *slash = strrchr(folder, '/');
    if (slash != NULL)
        slash[slash == folder ? 1 : 0] = '\0';
    else
        snprintf(folder, sizeof folder, ".");
    int dir = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return 0;
}
