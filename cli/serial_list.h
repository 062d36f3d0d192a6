// Each unit's serial from a list (--serials FILE): one serial a line, used in order. Where the
// list stands is kept beside it (FILE.next: the next line, and the serial handed out last, so
// that a list edited above that line is noticed rather than trusted), under the record file's
// lock and on the disk before the serial's block goes out.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "serial_field.h"

enum { SERIAL_LIST_MAX_BYTES = 16 * 1024 * 1024 };

// Before anything is sent: every line a serial of the format, none twice, and one left after
// where the list stands. 0, or -1 with one line (naming the line) in `reason`.
int check_serial_list(const char *list_path, const char *record_path, const serial_format *f, char *reason,
                      size_t capacity);
// The next serial of the list: SERIAL_TAKEN (serial_counter.h) with its field's bytes and its
// text, SERIAL_USED_UP after the last line, SERIAL_NOT_TAKEN with `reason`.
int take_listed_serial(const char *list_path, const char *record_path, const serial_format *f, uint8_t *field,
                       char *text, size_t text_capacity, char *reason, size_t capacity);
