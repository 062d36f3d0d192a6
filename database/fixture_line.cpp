/*
 * Turns one port's fixture row into a tab-separated, percent-encoded line and reads such a line
 * back, checking every field. format_fixture_line writes the word "fixture" and then the eleven
 * fields in a fixed order, each escaped by put_field. parse_fixture_line splits the line at tabs
 * and decodes each field with take_field, into the row or into small buffers for the three
 * numbers. It then checks the machine id, host and port, state, numbers and time in that order,
 * putting the first fault in `why`. fixture_state_differs compares everything but the block and
 * the change time.
 */
#include "fixture_line.h"

#include <stdio.h>
#include <string.h>

#include "record_time.h"

// A line's state must equal one of these words exactly, as parse_fixture_line compares them with
// strcmp.
const char *const FIXTURE_STATES[FIXTURE_STATE_COUNT] = {"waiting",      "updating", "passed", "failed",
                                                         "adapter lost", "paused",   "stopped"};

// FIELDS counts the leading word "fixture" too; NUMBER_LIMIT keeps the three numbers within an
// int32_t.
enum { FIELDS = 12, NUMBER_LIMIT = 1000000000 };

// The order gives each digit's value, which hex_value reads back as a position in this array.
static const char HEX[] = "0123456789ABCDEF";

// A tab, a line end, '%' and other control bytes would break the line: they go as %XX.
static bool put_field(char *out, size_t capacity, size_t *used, const char *text, bool first)
{
    if (!first) {
        // The check keeps at least one byte free after every write, so `used` stays below
        // `capacity`.
        if (*used + 1 >= capacity)
            return false;
        out[(*used)++] = '\t';
    }
    for (const unsigned char *p = (const unsigned char *)text; *p != '\0'; p++) {
        // Bytes from 0x80 up pass unchanged, so UTF-8 names keep their bytes; a tab (0x09) goes as
        // "%09" and '%' as "%25".
        bool escape = *p < 0x20 || *p == '%' || *p == 0x7F;
        if (*used + (escape ? 3 : 1) >= capacity)
            return false;
        if (escape) {
            out[(*used)++] = '%';
            out[(*used)++] = HEX[*p >> 4];
            out[(*used)++] = HEX[*p & 0xF];
        } else {
            out[(*used)++] = (char)*p;
        }
    }
    return true;
}

// A negative value becomes an empty field, which parse_fixture_line reads back as -1 for block and
// blocks.
static void number_text(int32_t value, char *out, size_t capacity)
{
    if (value < 0)
        out[0] = '\0';
    else
        snprintf(out, capacity, "%ld", (long)value);
}

size_t format_fixture_line(const fixture_row *row, char *out, size_t capacity)
{
    char block[16], blocks[16], unit[16];
    number_text(row->block, block, sizeof block);
    number_text(row->blocks, blocks, sizeof blocks);
    number_text(row->unit, unit, sizeof unit);
    const char *fields[FIELDS] = {"fixture",   row->host,  row->machine_id, row->port,
                                  row->port_by_id, row->usb_serial, row->state, block,
                                  blocks,      unit,       row->last_outcome, row->changed};
    size_t used = 0;
    for (int i = 0; i < FIELDS; i++)
        if (!put_field(out, capacity, &used, fields[i], i == 0))
            return 0;
    // Two more bytes are needed, for the '\n' and the terminator; the returned length counts the
    // '\n' but not the terminator.
    if (used + 2 > capacity)
        return 0;
    out[used++] = '\n';
    out[used] = '\0';
    return used;
}

static int hex_value(char c)
{
    // The '\0' guard is needed because strchr would find HEX's own terminator and give 16; a–f are
    // upper-cased first, so 'b' gives 11.
    const char *at = c != '\0' ? strchr(HEX, c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c) : NULL;
    return at != NULL ? (int)(at - HEX) : -1;
}

// Field `text`..`end` decoded into out; false when it does not fit or an escape is broken.
static bool take_field(const char *text, const char *end, char *out, size_t capacity, const char *name, char *why,
                       size_t why_capacity)
{
    size_t used = 0;
    for (const char *p = text; p < end; p++) {
        char c = *p;
        if (c == '%') {
            // A '%' in the field's last two bytes is broken, since p[1] and p[2] are each checked
            // against `end`.
            int high = p + 1 < end ? hex_value(p[1]) : -1;
            int low = p + 2 < end ? hex_value(p[2]) : -1;
            if (high < 0 || low < 0) {
                snprintf(why, why_capacity, "a broken escape in its %s", name);
                return false;
            }
            // For example "%2F" gives 2 * 16 + 15 = 47.
            c = (char)(high * 16 + low);
            p += 2;
        }
        // A decoded zero byte is refused, as it would cut the row's string short.
        if (c == '\0' || used + 1 >= capacity) {
            snprintf(why, why_capacity, c == '\0' ? "a zero byte in its %s" : "its %s is too long", name);
            return false;
        }
        out[used++] = c;
    }
    out[used] = '\0';
    return true;
}

// A whole number from 0 to NUMBER_LIMIT, or -1 for an empty field when `empty_is_null`.
static bool take_number(const char *text, bool empty_is_null, int32_t *value)
{
    // An empty unit is refused, since empty_is_null is false for it.
    if (text[0] == '\0') {
        *value = -1;
        return empty_is_null;
    }
    long n = 0;
    for (const char *p = text; *p != '\0'; p++) {
        // No sign is taken, so -1 can only come from an empty field; at most ten digits are read.
        if (*p < '0' || *p > '9' || p - text > 9)
            return false;
        n = n * 10 + (*p - '0');
    }
    if (n > NUMBER_LIMIT)
        return false;
    *value = (int32_t)n;
    return true;
}

int parse_fixture_line(const char *line, size_t length, fixture_row *row, char *why, size_t why_capacity)
{
    // Only the whole line "end" ends the run; anything more, such as a trailing '\r', is read as a
    // fixture's line.
    if (length == 3 && memcmp(line, "end", 3) == 0)
        return FIXTURE_LINE_END;
    const char *starts[FIELDS];
    int count = 0;
    const char *end = line + length;
    starts[count++] = line;
    for (const char *p = line; p < end; p++) {
        if (*p != '\t')
            continue;
        // A twelfth tab would start a thirteenth field, so the count stops here and `starts` is
        // never overrun.
        if (count == FIELDS) {
            snprintf(why, why_capacity, "more than %d fields", FIELDS);
            return FIXTURE_LINE_REFUSED;
        }
        starts[count++] = p + 1;
    }
    // starts[1] - line must be 8, the seven letters and their tab, so "fixtures" or "fix" are
    // refused.
    if (count != FIELDS || (size_t)(starts[1] - line) != sizeof "fixture" || memcmp(line, "fixture", 7) != 0) {
        snprintf(why, why_capacity, count != FIELDS ? "%d fields, not %d" : "not a fixture's line", count, FIELDS);
        return FIXTURE_LINE_REFUSED;
    }
    // Zeroing first gives block, blocks and unit a known value before the fields are decoded.
    memset(row, 0, sizeof *row);
    char block[16], blocks[16], unit[16];
    struct {
        char *out;
        size_t capacity;
        const char *name;
    } const into[FIELDS - 1] = {
        {row->host, sizeof row->host, "host"},
        {row->machine_id, sizeof row->machine_id, "machine id"},
        {row->port, sizeof row->port, "port"},
        {row->port_by_id, sizeof row->port_by_id, "by-id name"},
        {row->usb_serial, sizeof row->usb_serial, "USB serial"},
        {row->state, sizeof row->state, "state"},
        {block, sizeof block, "block"},
        {blocks, sizeof blocks, "blocks"},
        {unit, sizeof unit, "unit"},
        {row->last_outcome, sizeof row->last_outcome, "last outcome"},
        {row->changed, sizeof row->changed, "time"},
    };
    // Field i ends just before the tab that starts field i + 1, and the last field ends at the
    // line's end.
    for (int i = 1; i < FIELDS; i++)
        if (!take_field(starts[i], i + 1 < FIELDS ? starts[i + 1] - 1 : end, into[i - 1].out, into[i - 1].capacity, into[i - 1].name, why,
                        why_capacity))
            return FIXTURE_LINE_REFUSED;
    // take_machine_identity lower-cases its copy, so a mismatch means the line held upper-case
    // letters: "ABCDEF12" becomes "abcdef12" and is refused.
    char identity[MACHINE_ID_CAPACITY];
    if (row->machine_id[0] != '\0' &&
        (!take_machine_identity(row->machine_id, strlen(row->machine_id), identity, sizeof identity) ||
         strcmp(identity, row->machine_id) != 0)) {
        snprintf(why, why_capacity, "a machine id that is not lower-case hex digits");
        return FIXTURE_LINE_REFUSED;
    }
    if (row->host[0] == '\0' || row->port[0] == '\0') {
        snprintf(why, why_capacity, "no %s", row->host[0] == '\0' ? "host" : "port");
        return FIXTURE_LINE_REFUSED;
    }
    bool known = false;
    for (int i = 0; i < FIXTURE_STATE_COUNT; i++)
        known = known || strcmp(row->state, FIXTURE_STATES[i]) == 0;
    if (!known) {
        snprintf(why, why_capacity, "no such state");
        return FIXTURE_LINE_REFUSED;
    }
    if (!take_number(block, true, &row->block) || !take_number(blocks, true, &row->blocks) ||
        !take_number(unit, false, &row->unit)) {
        snprintf(why, why_capacity, "a block, blocks or unit that is no whole number");
        return FIXTURE_LINE_REFUSED;
    }
    // Both of block and blocks must be given, or neither: block 3 of 10 passes, while block 11 of
    // 10, or block 2 with empty blocks, is refused.
    if ((row->block < 0) != (row->blocks < 0) || row->block > row->blocks) {
        snprintf(why, why_capacity, "a block without its blocks, or past them");
        return FIXTURE_LINE_REFUSED;
    }
    if (!is_record_time(row->changed)) {
        snprintf(why, why_capacity, "a time that is not UTC such as 2026-01-31T12:00:00.123Z");
        return FIXTURE_LINE_REFUSED;
    }
    return FIXTURE_LINE_ROW;
}

// Leaving out block and changed lets a moving block alone count as no change of state.
bool fixture_state_differs(const fixture_row *a, const fixture_row *b)
{
    return strcmp(a->host, b->host) != 0 || strcmp(a->machine_id, b->machine_id) != 0 ||
           strcmp(a->port, b->port) != 0 || strcmp(a->port_by_id, b->port_by_id) != 0 ||
           strcmp(a->usb_serial, b->usb_serial) != 0 || strcmp(a->state, b->state) != 0 || a->blocks != b->blocks ||
           a->unit != b->unit || strcmp(a->last_outcome, b->last_outcome) != 0;
}
