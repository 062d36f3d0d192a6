// Files and paths on Linux (files.h): the built-in image as a byte array.
#include "files.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "embedded_image.h"
#include "firmware_file.h"

// The array linked into the program; this cannot fail, so `reason` is left untouched.
const uint8_t *built_in_image(size_t *length, char *, size_t)
{
    *length = (size_t)embedded_image_length;
    return embedded_image;
}

// Opened without waiting, so that a FIFO or a device with nobody on its other end is refused
// instead of blocking the command for ever.
uint8_t *read_whole_file(const char *path, size_t *length, char *reason, size_t capacity)
{
    *length = 0;
    // O_NOCTTY keeps a terminal from becoming the controlling terminal, and O_CLOEXEC keeps the
    // descriptor out of any program started later.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        snprintf(reason, capacity, "%s: %s", path, strerror(errno));
        return NULL;
    }
    struct stat st;
    // fstat checks the file actually opened, so directories, FIFOs and devices are refused here.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        snprintf(reason, capacity, "%s: not a regular file", path);
        close(fd);
        return NULL;
    }
    // The size is checked before malloc, so a huge file is refused before any memory is taken.
    if (st.st_size > FIRMWARE_FILE_MAX_SIZE) {
        snprintf(reason, capacity, "%s: the file is %lld bytes, more than any firmware file (%d MiB at most)", path,
                 (long long)st.st_size, FIRMWARE_FILE_MAX_SIZE / (1024 * 1024));
        close(fd);
        return NULL;
    }
    size_t size = (size_t)st.st_size;
    // At least one byte is allocated, so an empty file returns a non-null buffer with length 0.
    uint8_t *bytes = (uint8_t *)malloc(size > 0 ? size : 1);
    size_t got = 0;
    // read may return less than asked. EINTR retries, while 0 or an error ends the loop, and the
    // check on `got` below then reports it.
    while (bytes != NULL && got < size) {
        ssize_t n = read(fd, bytes + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    close(fd);
    if (bytes == NULL || got != size) {
        snprintf(reason, capacity, "%s: cannot read it whole", path);
        free(bytes);
        return NULL;
    }
    *length = size;
    return bytes;
}

FILE *open_file_to_read(const char *path)
{
    return fopen(path, "rb");
}

FILE *open_log_file(const char *path)
{
    // The "e" flag is glibc's close-on-exec, which keeps the log from the ports' processes.
    return fopen(path, "we");
}

bool identify_file(const char *path, file_id *id)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return false;
    id->device = (uint64_t)st.st_dev;
    id->node = (uint64_t)st.st_ino;
    return true;
}

bool full_path(const char *path, char *out, size_t capacity)
{
    char real[PATH_MAX];
    // realpath resolves links into a PATH_MAX buffer. A result longer than `capacity` gives false.
    if (realpath(path, real) == NULL)
        return false;
    return (size_t)snprintf(out, capacity, "%s", real) < capacity;
}

const char *last_separator(const char *path)
{
    return strrchr(path, '/');
}

bool same_file_name(const char *a, const char *b)
{
    // Byte for byte, so names that differ only in case are different files.
    return strcmp(a, b) == 0;
}
