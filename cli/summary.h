// What the command prints of each port once it has ended, and of each unit of --continuous as
// it ends: a line of text, or one JSON object on a line; and the outcomes' names, which the JSON
// and the records share.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "progress_view.h"

// --continuous: the line of one unit that ended (its report `unit`), as text or one JSON object.
// False when it could not be written (errno says why).
bool print_unit(FILE *to, const port_run *r, const update_report *unit, uint32_t image_crc, bool json);
// One line per port: outcome, bytes, seconds, bytes/s, device CRC; or with `json` one JSON
// object per port and line. With --continuous, each port's count of units, verified and failed.
// False when it could not be written (errno says why).
bool print_summary(FILE *to, const port_run *runs, int count, uint32_t image_crc, bool json);
// The outcome of a port's exit code in words, as the JSON summary and the records name it.
const char *outcome_name(int code);
// The outcome of a unit of --continuous (unit_outcome) in words, as its line and record name it.
const char *unit_outcome_name(int32_t outcome);
// Whether a unit of --continuous counts as passed: verified (its reset confirmed or not), or
// found holding the image by --check.
bool unit_passed(int32_t outcome);
