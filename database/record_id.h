// Each record's record_id: 128 random bits in hex, given when the record is written, so that
// the plant database tells a record sent twice (after a crash) from a new one.
#pragma once

#include <stddef.h>

enum { RECORD_ID_HEX = 32, RECORD_ID_CAPACITY = RECORD_ID_HEX + 1 };

// A new id from the system's random source (getrandom on Linux, BCryptGenRandom on Windows):
// false when there is none, and the record then goes without (the sender derives one).
bool new_record_id(char out[RECORD_ID_CAPACITY]);
// The id of a line written without one (older files): the first 128 bits of the SHA-256 of its
// bytes, so that sending the line again gives the same id.
void derived_record_id(const char *line, size_t length, char out[RECORD_ID_CAPACITY]);
// Whether `text` is 32 lower-case hex digits.
bool is_record_id(const char *text, size_t length);
