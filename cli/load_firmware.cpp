#include "load_firmware.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "embedded_image.h"
#include "image_check.h"
#include "image_fill.h"
#include "intel_hex.h"
#include "updater.h"

// The whole file, or null with the reason; at most IMAGE_FILE_CAPACITY bytes.
static uint8_t *read_file(const char *path, size_t *length, char *reason, size_t capacity)
{
    *length = 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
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
    if (st.st_size > IMAGE_FILE_CAPACITY) {
        snprintf(reason, capacity, "%s: %lld bytes, more than any image (%d bytes at most)", path,
                 (long long)st.st_size, (int)IMAGE_FILE_CAPACITY);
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

static bool ends_with(const char *text, const char *suffix)
{
    size_t n = strlen(text), m = strlen(suffix);
    return n >= m && strcasecmp(text + n - m, suffix) == 0;
}

// A raw Cortex-M image can never start with ':' (0x3A): the stack pointer is 4-byte aligned.
static bool is_intel_hex(const char *path, const uint8_t *bytes, size_t length)
{
    return ends_with(path, ".hex") || ends_with(path, ".ihex") || ends_with(path, ".ihx") ||
           (length > 0 && bytes[0] == ':');
}

uint8_t *load_firmware(const char *path, bool check, int32_t *filled_size, char *reason, size_t capacity)
{
    *filled_size = 0;
    const char *name = path != NULL ? path : "the built-in image";
    const uint8_t *raw = embedded_image;
    size_t raw_length = (size_t)embedded_image_length;
    uint8_t *file = NULL;
    uint8_t *from_hex = NULL;
    if (path != NULL) {
        file = read_file(path, &raw_length, reason, capacity);
        if (file == NULL)
            return NULL;
        raw = file;
        if (is_intel_hex(path, file, raw_length)) {
            from_hex = (uint8_t *)malloc(IMAGE_CAPACITY);
            char why[HEX_REASON_CAPACITY];
            size_t hex_length = 0;
            if (from_hex == NULL ||
                parse_intel_hex(file, raw_length, FLASH_BASE, from_hex, IMAGE_CAPACITY, &hex_length, why, sizeof why) != 0) {
                snprintf(reason, capacity, "%s: %s", name, from_hex == NULL ? "out of memory" : why);
                free(from_hex);
                free(file);
                return NULL;
            }
            raw = from_hex;
            raw_length = hex_length;
        }
    }
    uint8_t *image = NULL;
    char why[IMAGE_CHECK_REASON_CAPACITY];
    if (raw_length == 0)
        snprintf(reason, capacity, "%s: the image is empty", name);
    else if (raw_length > IMAGE_CAPACITY)
        snprintf(reason, capacity, "%s: %zu bytes, more than any image (%d bytes at most)", name, raw_length,
                 (int)IMAGE_CAPACITY);
    else if (check && check_image(raw, (int64_t)raw_length, FLASH_BASE, why, sizeof why) != 0)
        snprintf(reason, capacity, "%s: %s (--no-image-check sends it anyway)", name, why);
    else if ((image = fill_image(raw, (int64_t)raw_length, filled_size)) == NULL)
        snprintf(reason, capacity, "%s: out of memory", name);
    free(from_hex);
    free(file);
    return image;
}
