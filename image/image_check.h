// The check an image passes before it is embedded or sent: our device's bootloader starts the
// application through an Arm Cortex-M vector table at the flash base, so an image linked for
// another address, or one that is no application at all, would leave the device dead.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum {
    VECTOR_TABLE_MIN_LENGTH = 8, // initial stack pointer and reset vector, 32-bit little-endian
    IMAGE_CHECK_REASON_CAPACITY = 200
};

static const uint32_t SRAM_FIRST = 0x20000000u; // the Cortex-M SRAM region
static const uint32_t SRAM_LAST = 0x3FFFFFFFu;

// Checks the raw image `bytes` (`length` bytes, written to flash from `base`): not empty, word 0
// a 4-byte aligned stack pointer inside SRAM, word 1 a Thumb address (bit 0 set) inside the
// image. Returns 0 when it passes; otherwise -1 and one line (no line end) in `reason`, cut to
// `capacity`, saying what is wrong and with what value.
int check_image(const uint8_t *bytes, int64_t length, uint32_t base, char *reason, size_t capacity);
