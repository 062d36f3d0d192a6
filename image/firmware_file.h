// The one reader of firmware files: raw binary, Intel HEX, Motorola S-records and 32-bit
// little-endian Arm ELF, each turned into the raw image written to flash from the flash base.
// The build's image check and firmware-update's --image both read through it, so a file means
// the same thing everywhere. Files are untrusted: every record is checked, overlaps are refused
// (an overlap is a broken build, even with identical bytes), and a refusal is one line that
// says where: "line N: ..." or "segment N: ...".
#pragma once

#include <stddef.h>
#include <stdint.h>

enum firmware_format : int32_t {
    FORMAT_RAW = 0,
    FORMAT_INTEL_HEX = 1,
    FORMAT_SREC = 2,
    FORMAT_ELF = 3
};

enum {
    // Far more than any flash behind this bootloader: data spanning more lies outside flash,
    // and would make an image of hundreds of megabytes.
    IMAGE_MAX_SPAN = 16 * 1024 * 1024,
    // The largest file worth reading: HEX text takes about 2.8 bytes for each image byte.
    FIRMWARE_FILE_MAX_SIZE = 4 * IMAGE_MAX_SPAN,
    FIRMWARE_REASON_CAPACITY = 240
};

// "binary", "ihex", "srec", "elf": the names release.json uses.
const char *firmware_format_name(firmware_format format);
// "raw binary", "Intel HEX", "Motorola S-records", "Arm ELF".
const char *firmware_format_title(firmware_format format);

// Chooses the format of a file called `name` (only its ending is looked at; null for none) by
// its content first: an ELF header, a first line that is plainly a HEX or S-record, or text (a
// byte-order mark and comments allowed) with any such line. Otherwise by the name's extension;
// a name of no known format is raw binary. A file named .bin whose content is plainly another
// format is refused: its text or headers must never go to flash.
// Returns 0, or -1 with one line in `reason`.
int choose_firmware_format(const char *name, const uint8_t *content, size_t length, firmware_format *format,
                           char *reason, size_t reason_capacity);

// Reads `content` (`length` bytes) as `format` into `image`: the byte for address A goes to
// image[A - base] and bytes no record names are zero. The lowest address holding data must be
// `base`, the data may span at most `capacity` bytes (at most IMAGE_MAX_SPAN), and it must end
// inside the flash, `flash_size` bytes from `base`.
// Returns 0 and sets `image_length` to one past the highest byte written; otherwise -1, an
// `image_length` of 0 and one line (no line end) in `reason`, cut to `reason_capacity`.
int parse_firmware(firmware_format format, const uint8_t *content, size_t length, uint32_t base, uint32_t flash_size,
                   uint8_t *image, size_t capacity, size_t *image_length, char *reason, size_t reason_capacity);

// choose_firmware_format, then parse_firmware.
int read_firmware(const char *name, const uint8_t *content, size_t length, uint32_t base, uint32_t flash_size,
                  uint8_t *image, size_t capacity, size_t *image_length, firmware_format *format, char *reason,
                  size_t reason_capacity);

// A flash size as people write it, on a command line or to the build: decimal, or hex after
// 0x, then K or M for KiB or MiB ("512K", "0x80000", "1M"). Whole kilobytes, as the image goes
// out in 1024-byte blocks, from 1K to IMAGE_MAX_SPAN. Returns false for anything else.
bool parse_flash_size(const char *text, uint32_t *size);
