// A port's fixture state as the command hands it to the database's sender: one line of text on
// the sender's standard input, tab-separated and percent-encoded, so that any port name fits.
//   fixture HOST MACHINE_ID PORT BY_ID USB_SERIAL STATE BLOCK BLOCKS UNIT LAST_OUTCOME CHANGED
// An empty field is NULL (by-id name, USB serial, block, blocks, last outcome), or for the
// machine id a machine without one. A line "end" ends the run.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "machine_identity.h"

enum {
    FIXTURE_HOST_CAPACITY = 256,
    FIXTURE_PORT_CAPACITY = 1024,
    FIXTURE_NAME_CAPACITY = 256,   // a /dev/serial/by-id name
    FIXTURE_SERIAL_CAPACITY = 128,
    FIXTURE_STATE_CAPACITY = 16,
    FIXTURE_OUTCOME_CAPACITY = 40,
    FIXTURE_TIME_CAPACITY = 32,    // "2026-01-31T12:00:00.123Z"
    FIXTURE_LINE_CAPACITY = 8192,  // every field percent-encoded whole
    FIXTURE_REASON_CAPACITY = 128
};

// The words of the state column.
extern const char *const FIXTURE_STATES[];
enum { FIXTURE_STATE_COUNT = 7 };

// One port's row of the table fixtures; "" is NULL for the texts, -1 for block and blocks.
struct fixture_row {
    char host[FIXTURE_HOST_CAPACITY];
    char machine_id[MACHINE_ID_CAPACITY]; // machine_identity.h; "" when it has none
    char port[FIXTURE_PORT_CAPACITY];
    char port_by_id[FIXTURE_NAME_CAPACITY];
    char usb_serial[FIXTURE_SERIAL_CAPACITY];
    char state[FIXTURE_STATE_CAPACITY];
    int32_t block;
    int32_t blocks;
    int32_t unit;
    char last_outcome[FIXTURE_OUTCOME_CAPACITY];
    char changed[FIXTURE_TIME_CAPACITY];
};

// The row's line, with its line end, in `out`; its length, or 0 when it does not fit.
size_t format_fixture_line(const fixture_row *row, char *out, size_t capacity);

enum { FIXTURE_LINE_ROW = 0, FIXTURE_LINE_END = 1, FIXTURE_LINE_REFUSED = 2 };
// Reads one line (without its line end): FIXTURE_LINE_ROW with `row` filled, FIXTURE_LINE_END,
// or FIXTURE_LINE_REFUSED with why in `why`.
int parse_fixture_line(const char *line, size_t length, fixture_row *row, char *why, size_t why_capacity);

// Whether `a` and `b` differ in anything but their block and the time of their change.
bool fixture_state_differs(const fixture_row *a, const fixture_row *b);
