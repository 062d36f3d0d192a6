#include "load_firmware.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "embedded_image.h"
#include "firmware_file.h"
#include "image_check.h"
#include "image_fill.h"
#include "updater.h"

// The whole file, or null with the reason. Opened without waiting, so that a FIFO or a device
// with nobody on its other end is refused instead of blocking the command for ever.
static uint8_t *read_file(const char *path, size_t *length, char *reason, size_t capacity)
{
    *length = 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        snprintf(reason, capacity, "%s: %s", path, strerror(errno));
        return NULL;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        snprintf(reason, capacity, "%s: not a regular file", path);
        close(fd);
        return NULL;
    }
    if (st.st_size > FIRMWARE_FILE_MAX_SIZE) {
        snprintf(reason, capacity, "%s: the file is %lld bytes, more than any firmware file (%d MiB at most)", path,
                 (long long)st.st_size, FIRMWARE_FILE_MAX_SIZE / (1024 * 1024));
        close(fd);
        return NULL;
    }
    size_t size = (size_t)st.st_size;
    uint8_t *bytes = (uint8_t *)malloc(size > 0 ? size : 1);
    size_t got = 0;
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

uint8_t *load_firmware(const char *path, bool check, int32_t *filled_size, char *reason, size_t capacity)
{
    *filled_size = 0;
    const char *name = path != NULL ? path : "the built-in image";
    const uint8_t *raw = embedded_image;
    size_t raw_length = (size_t)embedded_image_length;
    uint8_t *read = NULL;
    char why[FIRMWARE_REASON_CAPACITY];
    if (path != NULL) {
        size_t length = 0;
        uint8_t *file = read_file(path, &length, reason, capacity);
        if (file == NULL)
            return NULL;
        read = (uint8_t *)malloc(IMAGE_MAX_SPAN);
        firmware_format format = FORMAT_RAW;
        int result = read == NULL ? -1
                                  : read_firmware(path, file, length, FLASH_BASE, read, IMAGE_MAX_SPAN, &raw_length,
                                                  &format, why, sizeof why);
        free(file);
        if (result != 0) {
            snprintf(reason, capacity, "%s: %s", name, read == NULL ? "out of memory" : why);
            free(read);
            return NULL;
        }
        raw = read;
    }
    uint8_t *image = NULL;
    if (check && check_image(raw, (int64_t)raw_length, FLASH_BASE, why, sizeof why) != 0)
        snprintf(reason, capacity, "%s: %s (--no-image-check sends it anyway)", name, why);
    else if ((image = fill_image(raw, (int64_t)raw_length, filled_size)) == NULL)
        snprintf(reason, capacity, "%s: out of memory", name);
    free(read);
    return image;
}
