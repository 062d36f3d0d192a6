// What devsim says about a run when it ends: its timing of the update as the device saw it,
// the device's counts, the CRC of the flash, and optionally the flash itself.
#pragma once

#include <stdint.h>

#include "device_model.h"

// Notes, at `since_start_ns`, the blocks and resets the device has taken since the last call.
void note_progress(const device_model *d, uint64_t since_start_ns);
void print_report(const device_model *d, uint64_t line_overflows, bool quiet);
// Writes the flash from the base up to the highest byte written; false when it cannot.
bool dump_flash(const device_model *d, const char *path);
