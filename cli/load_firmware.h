// The image an update sends: the built-in one or a file (raw binary, Intel HEX, S-records or Arm
// ELF, read as the build reads them), checked and zero-filled to whole blocks as the Windows tool
// sends its own.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum {
    LOAD_REASON_CAPACITY = 512
};

// Loads the image: `path` null for the built-in one. It must end inside the device's flash,
// `flash_size` bytes from FLASH_BASE. Unless `check` is false the vector-table check applies
// (image_check.h). Returns the zero-filled image (heap; `filled_size` bytes), or null with one
// line in `reason` naming the file and what is wrong with it.
uint8_t *load_firmware(const char *path, bool check, uint32_t flash_size, int32_t *filled_size, char *reason,
                       size_t capacity);
