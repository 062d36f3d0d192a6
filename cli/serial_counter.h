// Each unit's serial number from a counter kept beside the record file (FILE.serial), taken under
// the record file's lock, so that the ports' processes and other commands on the bench never hand
// out one number twice. A number is taken as the block holding the field goes out, and the
// counter is on the disk before that block: a number once written is never taken again, even
// after a crash.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum { SERIAL_TAKEN = 0, SERIAL_USED_UP = 1, SERIAL_NOT_TAKEN = -1 };
enum { SERIAL_COUNTER_PATH_CAPACITY = 4096 };

// The counter's file for the record file `record_path`.
void serial_counter_path(const char *record_path, char *out, size_t capacity);
// The next number the counter would hand out (`start` when it has none yet, or when `start` is
// past it): SERIAL_TAKEN with `*next`, or SERIAL_NOT_TAKEN with `reason`. Takes nothing.
int next_serial(const char *record_path, uint64_t start, uint64_t *next, char *reason, size_t capacity);
// Takes the next number from `start` up to `end`: SERIAL_TAKEN with `*number` (the counter moved
// past it on the disk), SERIAL_USED_UP when every number to `end` was taken, SERIAL_NOT_TAKEN with
// `reason` when the counter cannot be read or written (the caller may try again).
int take_serial(const char *record_path, uint64_t start, uint64_t end, uint64_t *number, char *reason,
                size_t capacity);
