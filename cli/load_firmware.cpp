/*
 * Builds the image an update sends, either the built-in one or a file parsed by read_firmware into
 * a heap buffer of IMAGE_MAX_SPAN bytes. It is then checked against the flash (built-in only) and,
 * if `check` is set, by check_image, and fill_image makes the zero-filled copy returned. The
 * file's buffer is freed on every path past the read, so only the filled image leaves.
 */
#include "load_firmware.h"

#include <stdio.h>
#include <stdlib.h>

#include "files.h"
#include "firmware_file.h"
#include "image_check.h"
#include "image_fill.h"
#include "updater.h"

// Zeroed first, so that every failure leaves `filled_size` at 0.
uint8_t *load_firmware(const char *path, bool check, uint32_t flash_size, int32_t *filled_size, char *reason,
                       size_t capacity)
{
    *filled_size = 0;
    const char *name = path != NULL ? path : "the built-in image";
    size_t raw_length = 0;
    const uint8_t *raw = path == NULL ? built_in_image(&raw_length, reason, capacity) : NULL;
    // A null built-in image returns with `reason` as built_in_image wrote it.
    if (path == NULL && raw == NULL)
        return NULL;
    uint8_t *read = NULL;
    char why[FIRMWARE_REASON_CAPACITY];
    if (path != NULL) {
        size_t length = 0;
        uint8_t *file = read_whole_file(path, &length, reason, capacity);
        if (file == NULL)
            return NULL;
        read = (uint8_t *)malloc(IMAGE_MAX_SPAN);
        firmware_format format = FORMAT_RAW;
        // With no buffer, read_firmware is skipped and -1 stands for "out of memory" below.
        int result = read == NULL ? -1
                                  : read_firmware(path, file, length, FLASH_BASE, flash_size, read, IMAGE_MAX_SPAN,
                                                  &raw_length, &format, why, sizeof why);
        free(file);
        if (result != 0) {
            snprintf(reason, capacity, "%s: %s", name, read == NULL ? "out of memory" : why);
            free(read);
            return NULL;
        }
        raw = read;
    }
    uint8_t *image = NULL;
    // A file's end was already bounded by read_firmware's FLASH_BASE and `flash_size`. The
    // built-in image is bounded here: a `flash_size` of 262144 prints as 256 KiB.
    if (path == NULL && raw_length > flash_size)
        snprintf(reason, capacity, "%s: the image is %lu bytes, more than the flash's %lu KiB from 0x%08x", name,
                 (unsigned long)raw_length, (unsigned long)(flash_size / 1024), (unsigned)FLASH_BASE);
    else if (check && check_image(raw, (int64_t)raw_length, FLASH_BASE, why, sizeof why) != 0)
        snprintf(reason, capacity, "%s: %s (--no-image-check sends it anyway)", name, why);
    else if ((image = fill_image(raw, (int64_t)raw_length, filled_size)) == NULL)
        snprintf(reason, capacity, "%s: out of memory", name);
    free(read);
    return image;
}
