/*
 * Reads query parameters: whole numbers bounded by the caller, ISO 8601 times rewritten in UTC for
 * the database, and plain text names. read_time walks a time with a cursor through digits_at,
 * checking each field's range as it goes. parse_time then turns the resulting seconds since 1970
 * back into a calendar date with civil_from_days and prints it with the microseconds. Each refusal
 * writes one line naming the parameter into `reason`.
 */
#include "parameters.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "json_text.h"

// COUNT_DIGITS_MAX keeps a value that is read below a billion, within a 32-bit long, and
// OFFSET_MINUTES_MAX is 14 hours.
enum { COUNT_DIGITS_MAX = 9, YEAR_FIRST = 1900, YEAR_LAST = 9998, OFFSET_MINUTES_MAX = 14 * 60 };

bool parse_count(const char *name, const char *text, long low, long high, bool cap, long *value, char *reason,
                 size_t capacity)
{
    size_t length = strlen(text);
    bool digits = length > 0 && strspn(text, "0123456789") == length;
    // Past nine digits the number is above any limit here: no overflow to read it.
    long n = 0;
    // Leading zeros do not count toward the nine digits: "0000000042" is read as 42.
    size_t significant = length - strspn(text, "0");
    if (digits && significant <= COUNT_DIGITS_MAX)
        for (size_t i = 0; i < length; i++)
            n = n * 10 + (text[i] - '0');
    else if (digits)
        n = high + 1;
    if (!digits || n < low || (n > high && !cap)) {
        if (cap)
            snprintf(reason, capacity, "%s must be a whole number from %ld (larger is taken as %ld)", name, low, high);
        else
            snprintf(reason, capacity, "%s must be a whole number from %ld to %ld", name, low, high);
        return false;
    }
    *value = n > high ? high : n;
    return true;
}

// Reads exactly `count` digits at text[*at] as a number.
static bool digits_at(const char *text, size_t *at, int count, int *value)
{
    int n = 0;
    for (int i = 0; i < count; i++) {
        char c = text[*at + (size_t)i];
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + (c - '0');
    }
    *at += (size_t)count;
    *value = n;
    return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's days_from_civil).
static int64_t days_from_civil(int y, int m, int d)
{
    // Months are shifted so that the year starts in March and the leap day falls at its end.
    y -= m <= 2;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The inverse of days_from_civil: day 0 is 1970-01-01, and day -1 is 1969-12-31.
static void civil_from_days(int64_t z, int *y, int *m, int *d)
{
    z += 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    *d = (int)(doy - (153 * mp + 2) / 5 + 1);
    *m = (int)(mp < 10 ? mp + 3 : mp - 9);
    *y = (int)(yoe + era * 400 + (*m <= 2));
}

static int days_in_month(int y, int m)
{
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : days[m - 1];
}

// The time's fields read, or false at the first thing out of place.
static bool read_time(const char *text, int64_t *seconds, int *micro)
{
    size_t at = 0;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, offset = 0;
    *micro = 0;
    // A terminator in place of a '-' fails the test and the function returns, so the cursor never
    // reads past the end; digits_at likewise stops at the first non-digit.
    if (!digits_at(text, &at, 4, &y) || text[at++] != '-' || !digits_at(text, &at, 2, &mo) || text[at++] != '-' ||
        !digits_at(text, &at, 2, &d))
        return false;
    // A day is checked against its own month, so 2023-02-29 is refused and 2024-02-29 passes.
    if (y < YEAR_FIRST || y > YEAR_LAST || mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo))
        return false;
    // Without a 'T', 't' or space the text must end after the date, which gives midnight UTC.
    if (text[at] == 'T' || text[at] == 't' || text[at] == ' ') {
        at++;
        if (!digits_at(text, &at, 2, &h) || text[at++] != ':' || !digits_at(text, &at, 2, &mi))
            return false;
        if (text[at] == ':') {
            at++;
            if (!digits_at(text, &at, 2, &s))
                return false;
            if (text[at] == '.' || text[at] == ',') {
                at++;
                // The first fraction digit counts 100000 microseconds, so ".123" gives 123000.
                // After six digits place is 0, so the seventh to ninth digits add nothing, and a
                // tenth is refused.
                int place = 100000, fraction_digits = 0;
                while (text[at] >= '0' && text[at] <= '9') {
                    if (++fraction_digits > 9)
                        return false;
                    *micro += (text[at] - '0') * place;
                    place /= 10;
                    at++;
                }
                if (fraction_digits == 0)
                    return false;
            }
        }
        // A seconds field of 60 is refused.
        if (h > 23 || mi > 59 || s > 59)
            return false;
        if (text[at] == 'Z' || text[at] == 'z')
            at++;
        else if (text[at] == '+' || text[at] == '-' || text[at] == ' ') {
            // A space reads as '+', standing for the '+' that a query string decodes to a space.
            int sign = text[at++] == '-' ? -1 : 1, oh = 0, om = 0;
            if (!digits_at(text, &at, 2, &oh))
                return false;
            bool colon = text[at] == ':'; // "+01:00" or "+0100"; "+01" alone; not "+01:"
            if (colon)
                at++;
            // Minutes are skipped only for a bare "+01" at the end of the text, and after a colon
            // they are required.
            if ((colon || text[at] != '\0') && !digits_at(text, &at, 2, &om))
                return false;
            offset = sign * (oh * 60 + om);
            if (om > 59 || oh * 60 + om > OFFSET_MINUTES_MAX)
                return false;
        }
    }
    if (text[at] != '\0')
        return false;
    *seconds = days_from_civil(y, mo, d) * 86400 + (int64_t)h * 3600 + (int64_t)mi * 60 + s - (int64_t)offset * 60;
    return true;
}

bool parse_time(const char *name, const char *text, char out[TIME_PARAMETER_CAPACITY], char *reason,
                size_t capacity)
{
    int64_t seconds = 0;
    int micro = 0;
    if (strlen(text) > PARAMETER_TEXT_MAX || !read_time(text, &seconds, &micro)) {
        snprintf(reason, capacity,
                 "%s must be an ISO 8601 date or date-time from 1900 to 9998, such as 2026-12-13 or "
                 "2026-12-13T09:40:00Z",
                 name);
        return false;
    }
    // Floor division keeps the time of day positive before 1970: -1 second gives day -1 with a
    // rest of 86399, which is 1969-12-31 23:59:59.
    int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
    int64_t rest = seconds - days * 86400;
    int y = 0, m = 0, d = 0;
    civil_from_days(days, &y, &m, &d);
    snprintf(out, TIME_PARAMETER_CAPACITY, "%04d-%02d-%02d %02d:%02d:%02d.%06d+00", y, m, d, (int)(rest / 3600),
             (int)(rest / 60 % 60), (int)(rest % 60), micro);
    return true;
}

bool check_text(const char *name, const char *text, size_t length, char *reason, size_t capacity)
{
    if (length == 0 || length > PARAMETER_TEXT_MAX) {
        snprintf(reason, capacity, "%s must be 1 to %d bytes long", name, PARAMETER_TEXT_MAX);
        return false;
    }
    bool control = false;
    // Each byte below 0x20, NUL included, and DEL count as control characters, while bytes above
    // 0x7F are left to is_utf8.
    for (size_t i = 0; i < length; i++)
        control = control || (unsigned char)text[i] < 0x20 || text[i] == 0x7F;
    if (control || !is_utf8(text, length)) {
        snprintf(reason, capacity, "%s must be UTF-8 text without control characters", name);
        return false;
    }
    return true;
}
