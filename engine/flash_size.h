// How far the device's flash reaches from FLASH_BASE: no image may go past its end. The one home
// of the figure for the build, the command line and the simulated device. The build sets it with
// its cache variable FIRMWARE_FLASH_SIZE (cmake/FirmwareImage.cmake takes its default from here);
// firmware-update --flash-size and devsim --flash-size override it at run time.
#pragma once

#include <stdint.h>

#ifndef FIRMWARE_FLASH_SIZE
#define FIRMWARE_FLASH_SIZE 0x80000 // 512 KiB, the flash behind our bootloader
#endif

static const uint32_t FLASH_SIZE = FIRMWARE_FLASH_SIZE;
