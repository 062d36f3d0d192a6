// Where each unit's serial comes from: the counter beside the record file (--serial-start N, to
// --serial-end M; serial_counter.h), a list (--serials FILE; serial_list.h), or with
// --serial-lease the plant database's leases, kept beside the record file (serial_lease.h). A
// port's process takes the next unit's serial with one call, as the block holding its field is
// about to go out; the command checks the source once, before anything is sent.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "serial_counter.h"
#include "serial_field.h"

struct serial_source {
    serial_format format; // length 0: no serial
    uint32_t address;     // the field, in the device's flash
    uint64_t start;       // --serial-start
    uint64_t end;         // --serial-end (the format's largest number unless given)
    const char *record_path; // the counter sits beside it, and its lock is the bench's
    const char *list_path;   // --serials FILE: the serials of a list, in order, not the counter
    // --new-serial: every unit gets a new number; else (--keep-serial) a unit whose field holds a
    // serial already (anything but blank flash or the image's placeholder) keeps it.
    bool new_serial;
    uint32_t lease;          // --serial-lease: numbers a lease from the plant database (0: the counter)
    const char *database;    // its connection string
};

// Before anything is sent: 0, or -1 with one line in `reason` when the source has no serial
// left or cannot be read.
int check_serial_source(const serial_source *s, char *reason, size_t capacity);
// The next unit's serial: SERIAL_TAKEN with the field's bytes (s->format.length of them) in
// `field` and the serial as written in `text`; SERIAL_USED_UP or SERIAL_NOT_TAKEN with `reason`
// (the caller pauses and tries again). A serial taken is never handed out again.
int take_unit_serial(const serial_source *s, uint8_t *field, char *text, size_t text_capacity, char *reason,
                     size_t capacity);
