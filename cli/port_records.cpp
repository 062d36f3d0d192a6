/*
 * Keeps what every unit record shares in one static record_out: the record path, the image's name,
 * size, CRC-16 and SHA-256, and each port's name and adapter. start_records fills it once, before
 * the other calls read it. Each of those does nothing, or returns false or 0, when no record path
 * was given. record_port_unit turns one update_report into a unit_record and appends it, handing
 * back the formatted line when the append fails.
 */
#include "port_records.h"

#include <stdio.h>
#include <string.h>

#include "record_file.h"
#include "frame_codec.h"
#include "files.h"
#include "ports.h"
#include "record.h"
#include "sha256.h"

struct record_out {
    const char *path; // null: no records
    const char *image_name;
    int32_t image_size;
    uint32_t image_crc;
    char image_sha256[SHA256_HEX_CAPACITY];
    // Borrowed from the options, which must outlive the records.
    const char *ports[MAX_PORTS];
    adapter_info adapters[MAX_PORTS];
};

static record_out records;

void start_records(const cli_options *o, const uint8_t *image, int32_t image_size)
{
    // Cleared first, so without --record the path and every port stay null.
    memset(&records, 0, sizeof records);
    records.path = o->record_path;
    if (records.path == NULL)
        return;
    records.image_name = o->image_path != NULL ? o->image_path : "built-in";
    records.image_size = image_size;
    records.image_crc = crc16(image, image_size);
    sha256_hex(image, (size_t)image_size, records.image_sha256);
    // Ports past MAX_PORTS get no entry; record_port_unit later returns 0 for them.
    for (int i = 0; i < o->port_count && i < MAX_PORTS; i++) {
        records.ports[i] = o->ports[i];
        look_up_port_adapter(o->ports[i], &records.adapters[i]);
    }
}

bool records_wanted(void)
{
    return records.path != NULL;
}

void look_up_adapter_again(int index)
{
    // The index and null checks keep out ports start_records never filled.
    if (records.path != NULL && index >= 0 && index < MAX_PORTS && records.ports[index] != NULL)
        look_up_port_adapter(records.ports[index], &records.adapters[index]);
}

bool port_record_written(const update_report *p)
{
    if (records.path == NULL || p->record_id[0] == '\0')
        return false;
    char needle[REPORT_ID_CAPACITY + 32];
    // Builds the record's JSON id field as the text to look for. A needle cut short by snprintf is
    // refused, so a truncated id never matches another record.
    int n = snprintf(needle, sizeof needle, "\"record_id\": \"%s\"", p->record_id);
    return n > 0 && (size_t)n < sizeof needle && record_file_holds(records.path, needle, NULL);
}

int record_port_unit(int index, const update_report *p, int exit_code, const char *outcome, char *reason,
                     size_t capacity, char *line, size_t line_capacity)
{
    // Emptied first, so `line` is "" whenever no line is handed back.
    if (line_capacity > 0)
        line[0] = '\0';
    if (records.path == NULL || index < 0 || index >= MAX_PORTS)
        return 0;
    // Time and rate need a first block sent before this report. With link_ms 2000, at_ms 12000 and
    // offset 65536 the result is 10.0 s and 6553.6 bytes/s. Otherwise both are -1, which also
    // avoids a division by zero.
    bool linked = p->link_ms != 0 && p->at_ms > p->link_ms;
    unit_record u;
    memset(&u, 0, sizeof u);
    u.port = records.ports[index];
    u.adapter = &records.adapters[index];
    u.image_name = records.image_name;
    u.image_size = records.image_size;
    u.image_sha256 = records.image_sha256;
    u.image_crc = records.image_crc;
    // A report with no unit or attempt yet (0) is recorded as the first.
    u.unit = p->unit > 0 ? p->unit : 1;
    u.attempts = p->attempt > 0 ? p->attempt : 1;
    u.exit_code = exit_code;
    u.outcome = outcome;
    u.message = p->text;
    u.bytes = p->offset;
    u.seconds = linked ? (p->at_ms - p->link_ms) / 1000.0 : -1.0;
    u.bytes_per_second = linked ? p->offset / u.seconds : -1.0;
    u.device_crc_known = p->device_crc >= 0;
    // A device_crc of -1 (no verify answer yet) is recorded as unknown, with the value 0.
    u.device_crc = p->device_crc >= 0 ? (uint32_t)p->device_crc : 0;
    // Empty report strings become null, so the record leaves those fields out.
    u.ended_time = p->ended_time[0] != '\0' ? p->ended_time : NULL;
    u.record_id = p->record_id[0] != '\0' ? p->record_id : NULL;
    u.unit_id = p->unit_id;
    u.identity = p->identity == IDENTITY_CONFIRMED ? "confirmed" : p->identity == IDENTITY_UNCONFIRMED ? "unconfirmed" : NULL;
    u.unit_serial = p->serial != SERIAL_NONE ? p->unit_serial : NULL;
    u.serial = p->serial == SERIAL_NEW           ? "new"
               : p->serial == SERIAL_UNCONFIRMED ? "spent, unconfirmed"
               : p->serial == SERIAL_KEPT        ? "kept"
                                                 : NULL;
    if (append_record(records.path, &u, reason, capacity) == 0)
        return 0;
    // Static: the formatted text outlives no call, and the function is not reentrant. `%.*s`
    // copies `length` bytes, cut to `line_capacity`.
    static char formatted[RECORD_LINE_CAPACITY];
    size_t length = format_record(&u, formatted, sizeof formatted);
    snprintf(line, line_capacity, "%.*s", (int)length, formatted);
    return -1;
}
