/*
 * Turns one unit_record into a single JSON line and appends it to the record file. format_record
 * builds the line through put and put_string, which share a running offset; once that offset
 * reaches the capacity every later piece is skipped, and the function returns 0 rather than a
 * cut-short line. time_ms reads the unit's end time back into milliseconds, so the record can say
 * when it was written if that came a second or more later. append_record formats into a static
 * buffer, drops the line end and hands the line to append_record_line.
 */
#include "record.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "record_file.h"
#include "json_text.h"
#include "host.h"
#include "machine_identity.h"
#include "printf_format.h"
#include "record_id.h"

enum { HOST_NAME_CAPACITY = 256, TIME_CAPACITY = 40 };

static void say(char *reason, size_t capacity, const char *format, ...) PRINTF_FORMAT(3, 4);

static void say(char *reason, size_t capacity, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vsnprintf(reason, capacity, format, args);
    va_end(args);
}

static void put(char *out, size_t capacity, size_t *used, const char *format, ...) PRINTF_FORMAT(4, 5);

// Appends at *used. A truncated write still adds vsnprintf's full length, so *used passes capacity
// and marks overflow: capacity 10, used 6, six more characters gives used 12. An encoding error
// sets it to capacity.
static void put(char *out, size_t capacity, size_t *used, const char *format, ...)
{
    if (*used >= capacity)
        return;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(out + *used, capacity - *used, format, args);
    va_end(args);
    *used = n < 0 ? capacity : *used + (size_t)n;
}

// A JSON string, or null for a null or empty text.
static void put_string(char *out, size_t capacity, size_t *used, const char *text)
{
    // An empty text is written as null, the same as a null pointer. A failed append_json_string
    // also marks overflow by setting *used to capacity.
    if (text == NULL || text[0] == '\0')
        put(out, capacity, used, "null");
    else if (*used >= capacity || !append_json_string(out, capacity, used, text))
        *used = capacity;
}

// Milliseconds since 1970 of a time as utc_time_text writes it; false for any other text.
static bool time_ms(const char *text, int64_t *ms)
{
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, milli = 0;
    // Only the 24-character form "YYYY-MM-DDTHH:MM:SS.mmmZ" is accepted. The month is
    // range-checked because the day-of-year formula below needs it, but the day and time fields
    // are not.
    if (strlen(text) != 24 ||
        sscanf(text, "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &y, &mo, &d, &h, &mi, &s, &milli) != 7 || mo < 1 || mo > 12)
        return false;
    // Days from 1970-01-01 of the proleptic Gregorian calendar (a year counted from March).
    int64_t ya = mo <= 2 ? y - 1 : y;
    // Floor division, so that years before 0 fall into the era below.
    int64_t era = (ya >= 0 ? ya : ya - 399) / 400;
    int64_t yoe = ya - era * 400;
    // Counts days from 1 March, so February's leap day comes last. For March, (153*0+2)/5 = 0; for
    // January, (153*10+2)/5 = 306, and then d-1 is added.
    int64_t doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // Checks out at the epoch: 1970-01-01 gives ya 1969, era 4, yoe 369, doy 306 and doe 135080.
    // Then 4*146097 + 135080 - 719468 = 0.
    int64_t days = era * 146097 + doe - 719468;
    *ms = ((days * 24 + h) * 60 + mi) * 60000 + (int64_t)s * 1000 + milli;
    return true;
}

size_t format_record(const unit_record *r, char *out, size_t capacity)
{
    char now[TIME_CAPACITY];
    utc_time_text(now, sizeof now);
    // The time is the unit's end; a record written a second or more later (it waited for its
    // file) says when, beside it.
    const char *time = now;
    bool late = false;
    int64_t ended = 0, written = 0;
    // A missing or unparseable end time leaves the time as now and late as false.
    if (r->ended_time != NULL && time_ms(r->ended_time, &ended)) {
        time = r->ended_time;
        // If now cannot be parsed either, the record is not marked late.
        late = time_ms(now, &written) && written - ended >= 1000;
    }
    char host[HOST_NAME_CAPACITY], machine[MACHINE_ID_CAPACITY], no_machine[MACHINE_ID_REASON_CAPACITY];
    host_name(host, sizeof host);
    machine_identity(machine, sizeof machine, no_machine, sizeof no_machine);
    const adapter_info *a = r->adapter;
    size_t used = 0;
    put(out, capacity, &used, "{\"schema\": %d, ", (int)RECORD_SCHEMA);
    // The plant database tells a record sent again from a new one by this id.
    char id[RECORD_ID_CAPACITY];
    // A given id is kept, so a record sent again keeps it. If new_record_id fails, the record_id
    // field is left out.
    if (r->record_id != NULL && r->record_id[0] != '\0')
        put(out, capacity, &used, "\"record_id\": \"%s\", ", r->record_id);
    else if (new_record_id(id))
        put(out, capacity, &used, "\"record_id\": \"%s\", ", id);
    put(out, capacity, &used, "\"time\": \"%s\", ", time);
    if (late)
        put(out, capacity, &used, "\"written\": \"%s\", ", now);
    put(out, capacity, &used, "\"host\": ");
    put_string(out, capacity, &used, host);
    put(out, capacity, &used, ", \"machine_id\": ");
    put_string(out, capacity, &used, machine);
    put(out, capacity, &used, ", \"port\": ");
    put_string(out, capacity, &used, r->port);
    put(out, capacity, &used, ", \"port_by_id\": ");
    put_string(out, capacity, &used, a != NULL ? a->by_id : NULL);
    put(out, capacity, &used, ", \"usb_vendor\": ");
    put_string(out, capacity, &used, a != NULL ? a->vendor : NULL);
    put(out, capacity, &used, ", \"usb_product\": ");
    put_string(out, capacity, &used, a != NULL ? a->product : NULL);
    put(out, capacity, &used, ", \"usb_serial\": ");
    put_string(out, capacity, &used, a != NULL ? a->serial : NULL);
    put(out, capacity, &used, ", \"image\": ");
    put_string(out, capacity, &used, r->image_name);
    put(out, capacity, &used, ", \"image_bytes\": %d, \"image_sha256\": \"%s\", \"image_crc\": \"0x%04x\"",
        (int)r->image_size, r->image_sha256, (unsigned)r->image_crc);
    put(out, capacity, &used, ", \"tool_version\": \"%s\", \"unit\": %d, \"attempts\": %d, \"outcome\": ", FWU_VERSION,
        (int)r->unit, (int)r->attempts);
    put_string(out, capacity, &used, r->outcome);
    put(out, capacity, &used, ", \"unit_id\": ");
    put_string(out, capacity, &used, r->unit_id);
    put(out, capacity, &used, ", \"identity\": ");
    put_string(out, capacity, &used, r->identity);
    put(out, capacity, &used, ", \"unit_serial\": ");
    put_string(out, capacity, &used, r->unit_serial);
    put(out, capacity, &used, ", \"serial\": ");
    put_string(out, capacity, &used, r->serial);
    put(out, capacity, &used, ", \"exit_code\": %d, \"message\": ", r->exit_code);
    put_string(out, capacity, &used, r->message);
    put(out, capacity, &used, ", \"bytes\": %d, ", (int)r->bytes);
    if (r->seconds >= 0.0)
        put(out, capacity, &used, "\"seconds\": %.3f, \"bytes_per_second\": %.0f, ", r->seconds, r->bytes_per_second);
    else
        put(out, capacity, &used, "\"seconds\": null, \"bytes_per_second\": null, ");
    if (r->device_crc_known)
        put(out, capacity, &used, "\"device_crc\": \"0x%04x\"}\n", (unsigned)r->device_crc);
    else
        put(out, capacity, &used, "\"device_crc\": null}\n");
    // Returns 0 even when the text exactly fills out, because vsnprintf then had no room left for
    // its terminating NUL.
    return used < capacity ? used : 0;
}

int append_record(const char *path, const unit_record *r, char *reason, size_t capacity)
{
    static char line[RECORD_LINE_CAPACITY];
    size_t length = format_record(r, line, sizeof line);
    if (length == 0) {
        say(reason, capacity, "the record of %s is too long", r->port);
        return -1;
    }
    // A nonzero length always ends in "}\n", so index length-1 is the newline.
    line[length - 1] = '\0'; // append_record_line ends the line itself
    return append_record_line(path, line, reason, capacity);
}
