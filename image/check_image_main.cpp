// The build's own look at a raw firmware image before it is embedded: the vector-table check
// against the flash base, and the figures the executable's version resource shows. The build
// compiles it with the host's compiler, also when it cross-compiles the tool.
//   check_image [--no-check] IMAGE
// Prints "SIZE FILLED_SIZE CRC" on one line, the CRC of the zero-filled image as the update's
// trace prints its "Local  CRC"; or one line on standard error and exits 1. An empty image is
// refused even with --no-check: the tool needs at least one byte to send.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "frame_codec.h"
#include "image_check.h"
#include "image_fill.h"
#include "updater.h"

static const char USAGE[] = "usage: check_image [--no-check] IMAGE";

static int refuse(const char *reason)
{
    fprintf(stderr, "%s\n", reason);
    return 1;
}

// Reads the whole file; null with `reason` set when it cannot, or when it is empty.
static uint8_t *read_image(const char *path, int64_t *length, char *reason, size_t capacity)
{
    *length = 0;
    FILE *file = fopen(path, "rb");
    if (file == NULL) {
        snprintf(reason, capacity, "cannot open it: %s", strerror(errno));
        return NULL;
    }
    uint8_t *bytes = NULL;
    long size = -1;
    if (fseek(file, 0, SEEK_END) == 0)
        size = ftell(file);
    if (size < 0 || fseek(file, 0, SEEK_SET) != 0) {
        snprintf(reason, capacity, "cannot read it");
    } else if (size == 0) {
        snprintf(reason, capacity, "the image is empty");
    } else if (filled_image_size(size) == 0) {
        snprintf(reason, capacity, "the image is %ld bytes long, more than the tool can send", size);
    } else {
        bytes = (uint8_t *)malloc((size_t)size);
        if (bytes == NULL || fread(bytes, 1, (size_t)size, file) != (size_t)size) {
            snprintf(reason, capacity, "cannot read it");
            free(bytes);
            bytes = NULL;
        } else {
            *length = size;
        }
    }
    fclose(file);
    return bytes;
}

int main(int argc, char **argv)
{
    int check = 1;
    const char *path = NULL;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--no-check") == 0)
            check = 0;
        else if (path == NULL && argv[i][0] != '-')
            path = argv[i];
        else
            return refuse(USAGE);
    }
    if (path == NULL)
        return refuse(USAGE);

    char reason[IMAGE_CHECK_REASON_CAPACITY];
    int64_t length = 0;
    uint8_t *bytes = read_image(path, &length, reason, sizeof reason);
    if (bytes == NULL)
        return refuse(reason);
    if (check && check_image(bytes, length, FLASH_BASE, reason, sizeof reason) != 0)
        return refuse(reason);

    int32_t filled_size = 0;
    uint8_t *filled = fill_image(bytes, length, &filled_size);
    if (filled == NULL)
        return refuse("not enough memory for the zero-filled image");
    uint32_t crc = crc16(filled, filled_size);
    printf("%lld %d %#x\n", (long long)length, (int)filled_size, crc);
    free(filled);
    free(bytes);
    return 0;
}
