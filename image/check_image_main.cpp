// The build's own reading of the firmware image before it is embedded: the file (raw, Intel HEX,
// S-records or Arm ELF) read by the one firmware file reader, the vector-table check against the
// flash base, and the figures the executable's version resource shows. The build compiles it
// with the host's compiler, also when it cross-compiles the tool.
//   check_image [--no-check] [--raw] [--flash-size SIZE] IMAGE RAW
// --raw takes IMAGE as the raw image whatever its name or content (an image read before);
// --flash-size gives the device's flash (default FLASH_SIZE), which the image must end inside.
// Writes the raw image to RAW (whole, or not at all) and prints "FORMAT SIZE FILLED_SIZE CRC" on
// one line, the CRC of the zero-filled image as the update's trace prints its "Local  CRC"; or
// one line on standard error and exits 1. An empty image is refused even with --no-check: the
// tool needs at least one byte to send.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

#include "firmware_file.h"
#include "flash_size.h"
#include "frame_codec.h"
#include "image_check.h"
#include "image_fill.h"
#include "updater.h"

static const char USAGE[] = "usage: check_image [--no-check] [--raw] [--flash-size SIZE] IMAGE RAW";

static int refuse(const char *reason)
{
    fprintf(stderr, "%s\n", reason);
    return 1;
}

// Opens a regular file for reading, as firmware-update --image does: a FIFO, a device or a
// folder is refused before anything waits on it (opening a FIFO with no writer never returns).
static FILE *open_regular(const char *path, char *reason, size_t capacity)
{
#if defined(_WIN32)
    struct stat st;
    if (stat(path, &st) != 0) {
        snprintf(reason, capacity, "cannot open it: %s", strerror(errno));
        return NULL;
    }
    if ((st.st_mode & S_IFMT) != S_IFREG) {
        snprintf(reason, capacity, "not a regular file");
        return NULL;
    }
    FILE *file = fopen(path, "rb");
    if (file == NULL)
        snprintf(reason, capacity, "cannot open it: %s", strerror(errno));
#else
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        snprintf(reason, capacity, "cannot open it: %s", strerror(errno));
        return NULL;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        snprintf(reason, capacity, "not a regular file");
        close(fd);
        return NULL;
    }
    FILE *file = fdopen(fd, "rb");
    if (file == NULL) {
        snprintf(reason, capacity, "cannot open it: %s", strerror(errno));
        close(fd);
    }
#endif
    return file;
}

// Reads the whole file; null with `reason` set when it cannot.
static uint8_t *read_file(const char *path, size_t *length, char *reason, size_t capacity)
{
    *length = 0;
    FILE *file = open_regular(path, reason, capacity);
    if (file == NULL)
        return NULL;
    uint8_t *bytes = NULL;
    long size = -1;
    if (fseek(file, 0, SEEK_END) == 0)
        size = ftell(file);
    if (size < 0 || fseek(file, 0, SEEK_SET) != 0) {
        snprintf(reason, capacity, "cannot read it");
    } else if (size > FIRMWARE_FILE_MAX_SIZE) {
        snprintf(reason, capacity, "the file is %ld bytes, more than any firmware file (%d MiB at most)", size,
                 FIRMWARE_FILE_MAX_SIZE / (1024 * 1024));
    } else {
        bytes = (uint8_t *)malloc(size > 0 ? (size_t)size : 1);
        if (bytes == NULL || fread(bytes, 1, (size_t)size, file) != (size_t)size) {
            snprintf(reason, capacity, "cannot read it");
            free(bytes);
            bytes = NULL;
        } else {
            *length = (size_t)size;
        }
    }
    fclose(file);
    return bytes;
}

// Writes beside `path` first, so that a failure leaves no partial image under its name.
static int write_file(const char *path, const uint8_t *bytes, size_t length)
{
    char temporary[4096];
    if (snprintf(temporary, sizeof temporary, "%s.new", path) >= (int)sizeof temporary)
        return -1;
    FILE *file = fopen(temporary, "wb");
    if (file == NULL)
        return -1;
    bool written = fwrite(bytes, 1, length, file) == length;
    if (fclose(file) != 0 || !written || rename(temporary, path) != 0) {
        remove(temporary);
        return -1;
    }
    return 0;
}

int main(int argc, char **argv)
{
    int check = 1;
    int raw_given = 0;
    uint32_t flash_size = FLASH_SIZE;
    const char *paths[2] = {NULL, NULL};
    int count = 0;
    char reason[FIRMWARE_REASON_CAPACITY];
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--no-check") == 0) {
            check = 0;
        } else if (strcmp(argv[i], "--raw") == 0) {
            raw_given = 1;
        } else if (strcmp(argv[i], "--flash-size") == 0) {
            if (i + 1 == argc || !parse_flash_size(argv[i + 1], &flash_size)) {
                snprintf(reason, sizeof reason, "flash size '%s': give whole kilobytes from 1K to 16M, as 512K, "
                         "0x80000 or 1M", i + 1 < argc ? argv[i + 1] : "");
                return refuse(reason);
            }
            i++;
        } else if (count < 2 && argv[i][0] != '-') {
            paths[count++] = argv[i];
        } else {
            return refuse(USAGE);
        }
    }
    if (count != 2)
        return refuse(USAGE);

    size_t length = 0;
    uint8_t *content = read_file(paths[0], &length, reason, sizeof reason);
    if (content == NULL)
        return refuse(reason);
    uint8_t *raw = (uint8_t *)malloc(IMAGE_MAX_SPAN);
    if (raw == NULL)
        return refuse("not enough memory for the image");
    size_t raw_length = 0;
    firmware_format format = FORMAT_RAW;
    int result = raw_given ? parse_firmware(FORMAT_RAW, content, length, FLASH_BASE, flash_size, raw, IMAGE_MAX_SPAN,
                                            &raw_length, reason, sizeof reason)
                           : read_firmware(paths[0], content, length, FLASH_BASE, flash_size, raw, IMAGE_MAX_SPAN,
                                           &raw_length, &format, reason, sizeof reason);
    if (result != 0)
        return refuse(reason);
    free(content);
    if (check && check_image(raw, (int64_t)raw_length, FLASH_BASE, reason, sizeof reason) != 0)
        return refuse(reason);

    int32_t filled_size = 0;
    uint8_t *filled = fill_image(raw, (int64_t)raw_length, &filled_size);
    if (filled == NULL)
        return refuse("not enough memory for the zero-filled image");
    if (write_file(paths[1], raw, raw_length) != 0) {
        snprintf(reason, sizeof reason, "cannot write the raw image to %s", paths[1]);
        return refuse(reason);
    }
    uint32_t crc = crc16(filled, filled_size);
    printf("%s %lu %d %#x\n", firmware_format_name(format), (unsigned long)raw_length, (int)filled_size, crc);
    free(filled);
    free(raw);
    return 0;
}
