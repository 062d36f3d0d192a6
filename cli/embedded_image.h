// The firmware image built into firmware-update: the raw image the Windows tool embeds
// (FIRMWARE_RAW_IMAGE), turned into a byte array by cmake/embed_file.cmake at build time.
#pragma once

#include <stdint.h>

extern const uint8_t embedded_image[];
extern const int64_t embedded_image_length;
