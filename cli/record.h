// The record of the units updated (--record FILE): one JSON line per unit that ended, appended
// so that several firmware-update processes on one bench can share the file, and so that a
// power cut leaves at most a torn last line, which the next record never continues.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "port_list_posix.h"
#include "record_file.h"

enum { RECORD_SCHEMA = 1 };

// One unit's record. Seconds and bytes/s are negative, and the device's CRC unknown, when the
// update never got so far; null pointers are written as null.
struct unit_record {
    const char *port;            // as given
    const adapter_info *adapter; // look_up_adapter's answer for the port, or null
    const char *image_name;      // the file given, or "built-in"
    int32_t image_size;          // the bytes sent: zero-filled to whole blocks
    const char *image_sha256;    // of those bytes, hex
    uint32_t image_crc;
    int32_t unit;                // 1, 2... on this port
    int32_t attempts;
    int exit_code;
    const char *outcome;         // outcome_name(exit_code)
    const char *message;         // the summary's text
    int32_t bytes;               // image bytes acknowledged in the last attempt
    double seconds;              // first block to the end
    double bytes_per_second;
    bool device_crc_known;
    uint32_t device_crc;
    const char *ended_time;      // when the unit ended, UTC as utc_time_text gives it; null: now
    const char *record_id;       // the id made as it ended; null: a new one
    const char *unit_id;         // --unit-id-at: the unit's ID in hex; null: none read
    const char *identity;        // --continuous: "confirmed" or "unconfirmed"; null: one update
    const char *unit_serial;     // --serial-at: the serial written, as text; null: none
    const char *serial;          // "new", "kept" (the unit held it), or "spent, unconfirmed" (no acknowledgement)
};

// Appends the unit's record (append_record_line, record_file.h): on a fresh line, under the lock
// every writer takes, on the disk before it returns. Returns 0, or -1 with one line in `reason`
// (a full disk, the file gone): what the disk took of a record it cut short is taken back, but
// a record whose flush failed may be in the file whole; the caller may try again, and must not
// start another unit until it succeeds.
int append_record(const char *path, const unit_record *r, char *reason, size_t capacity);
// The record as append_record writes it, with its line end, in `out`; returns its length, or
// 0 when it does not fit.
size_t format_record(const unit_record *r, char *out, size_t capacity);
