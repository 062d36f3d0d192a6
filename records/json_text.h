// JSON strings for the summary and the records: UTF-8 passes as it is; quotes, backslashes and
// control characters are escaped, and a byte that is not UTF-8 becomes U+FFFD.
#pragma once

#include <stddef.h>
#include <stdio.h>

// Writes `text` as a quoted JSON string to `to`.
void put_json_string(FILE *to, const char *text);
// Appends `text` as a quoted JSON string at out[*used], never past `capacity` (always
// terminated). Returns false, leaving out[*used] as it was, when it does not fit.
bool append_json_string(char *out, size_t capacity, size_t *used, const char *text);
// Whether text[0..length) is well-formed UTF-8 (the same rule the strings above keep).
bool is_utf8(const char *text, size_t length);
