// The dashboard's query parameters, untrusted text from any browser or script: each read into
// a value the queries bind, or refused with one line that names the parameter.
#pragma once

#include <stddef.h>

enum {
    PARAMETER_REASON_CAPACITY = 160,
    PARAMETER_TEXT_MAX = 200,   // bytes of a host or usb_serial; longer is refused
    TIME_PARAMETER_CAPACITY = 64 // "2026-12-13 09:40:00.123456+00", with room the compiler can see
};

// A whole number from `low`; above `high` it is taken as `high` when `cap`, else refused.
// Refused: empty, a sign, anything but digits, below `low`.
bool parse_count(const char *name, const char *text, long low, long high, bool cap, long *value, char *reason,
                 size_t capacity);
// An ISO 8601 date ("2026-12-13", its midnight) or date-time ("2026-12-13T09:40", ":00",
// ".123"), in UTC unless it ends with an offset ("Z", "+01:00", "-0530", "+01"; a space stands
// for the "+" a query string turns into one), years 1900 to 9998. Written out in UTC for the
// database ("2026-12-13 08:40:00.123000+00").
bool parse_time(const char *name, const char *text, char out[TIME_PARAMETER_CAPACITY], char *reason,
                size_t capacity);
// A name to match exactly: 1 to PARAMETER_TEXT_MAX bytes of UTF-8 without control characters.
// `length` is the decoded value's own, so that a %00 inside it is seen.
bool check_text(const char *name, const char *text, size_t length, char *reason, size_t capacity);
