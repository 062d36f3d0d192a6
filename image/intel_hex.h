// Intel HEX (the I8HEX, I16HEX and I32HEX record types 00 to 05) read into a raw flash image.
// The text is untrusted: every record is checked, and a fault is reported with its line number.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum {
    HEX_MAX_DATA = 255,       // data bytes one record can hold
    HEX_REASON_CAPACITY = 200
};

// Reads the records in `text` (`length` bytes, no terminator needed) into `image`: the data
// byte at address A goes to image[A - base], and bytes no record names are zero. The lowest
// address holding data must be `base` itself, and nothing may lie beyond `capacity` bytes from
// it. Lines may end in CR LF; blank lines are skipped; nothing but blank lines may follow the
// end-of-file record, which is required. A record may not run past the end of its 64 KiB
// segment. Start address records (03, 05) are checked and otherwise ignored.
// Returns 0 and sets `image_length` to one past the highest byte written; otherwise -1 and one
// line in `reason` (cut to `reason_capacity`), "line N: ..." where a line is to blame.
int parse_intel_hex(const uint8_t *text, size_t length, uint32_t base, uint8_t *image, size_t capacity,
                    size_t *image_length, char *reason, size_t reason_capacity);
