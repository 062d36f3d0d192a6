// A line of a record file read back for the plant database: a flat JSON object with the
// record's fields (cli/record.h), each decoded into the text the database column takes.
#pragma once

#include <stddef.h>

#include "record_id.h"

enum column_kind { COLUMN_TEXT, COLUMN_INTEGER, COLUMN_REAL, COLUMN_TIME };

struct record_column {
    const char *name; // the record's field, and the table's column
    int kind;         // column_kind
    bool required;    // a line without it is not a record
};

enum { RECORD_COLUMN_COUNT = 27, LINE_REASON_CAPACITY = 160 };
// The typed columns of the table units, in the order the sender binds them (record_id and the
// whole line follow).
extern const record_column RECORD_COLUMNS[RECORD_COLUMN_COUNT];

struct record_row {
    char record_id[RECORD_ID_CAPACITY]; // the line's own, or derived from its bytes
    long line_number;
    const char *line;                   // the line as it stands, without its line end
    size_t line_length;
    const char *values[RECORD_COLUMN_COUNT]; // decoded and terminated, in the caller's arena; null for null
};

enum { LINE_RECORD = 0, LINE_NOT_RECORD = -1, LINE_NO_ROOM = -2 };
// Reads `line` (no line end) into `row`, the values' text appended to arena[*used..capacity).
// LINE_RECORD; LINE_NOT_RECORD with one line in `reason` (not JSON, not an object of plain
// values, not UTF-8, a field missing or of the wrong kind); LINE_NO_ROOM when the arena is full
// (nothing taken from it).
int parse_record_line(const char *line, size_t length, record_row *row, char *arena, size_t capacity, size_t *used,
                      char *reason, size_t reason_capacity);
