// --record: each unit's record, made from the report of the port that updated it. The command
// looks up what the records say of the image and of each port's adapter once, before any port
// starts; a port's process inherits that, so that with --continuous it writes each unit's record
// itself, and starts no further unit until the record is written.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "command_line.h"
#include "update_port.h"

// Looks up the image's figures and each port's adapter for the records (nothing without
// --record).
void start_records(const cli_options *o, const uint8_t *image, int32_t image_size);
bool records_wanted(void);
// The adapter at port `index`'s path was opened again: it may be another one (another USB serial).
void look_up_adapter_again(int index);
// Whether the record file already holds the record with the id of `p` (its port's process wrote
// it, and died or ended before it could say so): the command then does not write it again.
bool port_record_written(const update_report *p);
// Appends the record of the unit that port `index` reported in `p` (its last report), ended with
// `exit_code` and named `outcome`; the device's CRC is the report's own (none before a verify
// answer). Returns 0, or -1 with one line in `reason`; the record's line then goes
// into `line` (cut to `line_capacity`), for the caller to keep where it will not be lost.
int record_port_unit(int index, const update_report *p, int exit_code, const char *outcome, char *reason,
                     size_t capacity, char *line, size_t line_capacity);
