/*
 * Decodes one JSON record line into a record_row, checking it against the typed columns of
 * RECORD_COLUMNS. A scan carries both the cursor through the line and the caller's arena, where
 * read_string and read_number write each kept value as a terminated text. parse_record_line walks
 * the object's keys, matches each to a column, checks its value's kind and treats record_id apart.
 * Bytes that do not fit the arena only mark it full, so the line is still read to its end, and the
 * caller's *used moves only when the whole row is taken.
 */
#include "record_line.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "record_time.h"

// The order is the one the sender binds; six fields are required, and the rest may be absent or
// null.
const record_column RECORD_COLUMNS[RECORD_COLUMN_COUNT] = {
    {"schema", COLUMN_INTEGER, true},
    {"time", COLUMN_TIME, true},
    {"host", COLUMN_TEXT, true},
    {"machine_id", COLUMN_TEXT, false}, // the bench's machine beside its name; records before it had none
    {"port", COLUMN_TEXT, true},
    {"port_by_id", COLUMN_TEXT, false},
    {"usb_vendor", COLUMN_TEXT, false},
    {"usb_product", COLUMN_TEXT, false},
    {"usb_serial", COLUMN_TEXT, false},
    {"image", COLUMN_TEXT, false},
    {"image_bytes", COLUMN_INTEGER, false},
    {"image_sha256", COLUMN_TEXT, false},
    {"image_crc", COLUMN_TEXT, false},
    {"tool_version", COLUMN_TEXT, false},
    {"unit", COLUMN_INTEGER, false},
    {"attempts", COLUMN_INTEGER, false},
    {"outcome", COLUMN_TEXT, true},
    {"exit_code", COLUMN_INTEGER, true},
    {"message", COLUMN_TEXT, false},
    {"bytes", COLUMN_INTEGER, false},
    {"seconds", COLUMN_REAL, false},
    {"bytes_per_second", COLUMN_REAL, false},
    {"device_crc", COLUMN_TEXT, false},
    {"unit_id", COLUMN_TEXT, false},  // --unit-id-at: the unit's own ID in hex
    {"identity", COLUMN_TEXT, false}, // --continuous: confirmed, or unconfirmed (the message says why)
    {"unit_serial", COLUMN_TEXT, false}, // --serial-at: the unit's serial as written
    {"serial", COLUMN_TEXT, false},      // new, or spent, unconfirmed
};

// The kind of JSON value read, matched below against the column_kind its field wants.
enum { VALUE_STRING, VALUE_NUMBER, VALUE_NULL, VALUE_BOOL };

// text, length and at are the line and the cursor in it; arena, capacity and used the output
// space; full notes that some byte did not fit; reason takes the words of a failure.
struct scan {
    const char *text;
    size_t length, at;
    char *arena;
    size_t capacity, used;
    bool full;
    char *reason;
    size_t reason_capacity;
};

// Writes the failure with a 1-based position (at 0 gives character 1) and returns -1, the value of
// LINE_NOT_RECORD.
static int fail(scan *s, const char *what)
{
    snprintf(s->reason, s->reason_capacity, "%s at character %d", what, (int)s->at + 1);
    return -1;
}

// No newline is skipped: the line comes without its line end, so a newline inside it is refused.
static void skip_blanks(scan *s)
{
    while (s->at < s->length && (s->text[s->at] == ' ' || s->text[s->at] == '\t' || s->text[s->at] == '\r'))
        s->at++;
}

// A byte past capacity is dropped and full set rather than failing, so the scan goes on checking
// the line.
static void put_byte(scan *s, char c)
{
    if (s->used < s->capacity)
        s->arena[s->used++] = c;
    else
        s->full = true;
}

// Encodes a code point as UTF-8: U+00E9 takes the two-byte form, 0xC0 | 3 and 0x80 | 0x29, giving
// C3 A9.
static void put_code_point(scan *s, uint32_t c)
{
    if (c < 0x80) {
        put_byte(s, (char)c);
    } else if (c < 0x800) {
        put_byte(s, (char)(0xC0 | c >> 6));
        put_byte(s, (char)(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        put_byte(s, (char)(0xE0 | c >> 12));
        put_byte(s, (char)(0x80 | (c >> 6 & 0x3F)));
        put_byte(s, (char)(0x80 | (c & 0x3F)));
    } else {
        put_byte(s, (char)(0xF0 | c >> 18));
        put_byte(s, (char)(0x80 | (c >> 12 & 0x3F)));
        put_byte(s, (char)(0x80 | (c >> 6 & 0x3F)));
        put_byte(s, (char)(0x80 | (c & 0x3F)));
    }
}

// The four characters are copied into a terminated buffer so strtoul stops inside them; the cursor
// moves only when strtoul consumed all four.
static bool hex4(scan *s, uint32_t *out)
{
    if (s->at + 4 > s->length)
        return false;
    char digits[5];
    memcpy(digits, s->text + s->at, 4);
    digits[4] = '\0';
    char *end = NULL;
    unsigned long v = strtoul(digits, &end, 16);
    if (end != digits + 4)
        return false;
    s->at += 4;
    *out = (uint32_t)v;
    return true;
}

// The length of the UTF-8 sequence at `p` (at most `left` bytes), or 0 when it is not one.
static size_t utf8_length(const unsigned char *p, size_t left)
{
    // The lead byte gives the length: 0xxxxxxx one, 110xxxxx two, 1110xxxx three, 11110xxx four; a
    // continuation byte or 0xF8 and above gives 0.
    size_t n = p[0] < 0x80 ? 1 : (p[0] & 0xE0) == 0xC0 ? 2 : (p[0] & 0xF0) == 0xE0 ? 3 : (p[0] & 0xF8) == 0xF0 ? 4 : 0;
    // Leads 0xC0 and 0xC1 can only start overlong forms of ASCII.
    if (n == 0 || n > left || (n == 2 && p[0] < 0xC2))
        return 0;
    for (size_t k = 1; k < n; k++)
        if ((p[k] & 0xC0) != 0x80)
            return 0;
    // An E0 lead below A0 is an overlong three-byte form, and ED with A0 or above encodes the
    // surrogates U+D800 to U+DFFF.
    if (n == 3 && ((p[0] == 0xE0 && p[1] < 0xA0) || (p[0] == 0xED && p[1] >= 0xA0)))
        return 0;
    // F0 below 90 is overlong, and F4 with 90 or above, like any lead past F4, lies beyond
    // U+10FFFF.
    if (n == 4 && ((p[0] == 0xF0 && p[1] < 0x90) || p[0] > 0xF4 || (p[0] == 0xF4 && p[1] >= 0x90)))
        return 0;
    return n;
}

// A string at s->at (its opening quote), decoded into the arena when `keep`.
static int read_string(scan *s, bool keep)
{
    // Steps past the opening quote; keys are read with keep false, so only their extent in the
    // line is used.
    s->at++;
    for (;;) {
        if (s->at >= s->length)
            return fail(s, "a string never closed");
        unsigned char c = (unsigned char)s->text[s->at];
        if (c == '"') {
            s->at++;
            // The terminating NUL makes each kept value a C string in the arena.
            if (keep)
                put_byte(s, '\0');
            return 0;
        }
        // Raw bytes below 0x20, tab and newline included, must be escaped in JSON.
        if (c < 0x20)
            return fail(s, "a control character inside a string");
        if (c == '\\') {
            s->at++;
            // A backslash at the very end of the line reads as '\0' and falls to the bad-escape
            // case.
            char e = s->at < s->length ? s->text[s->at++] : '\0';
            uint32_t code = 0;
            switch (e) {
            case '"': code = '"'; break;
            case '\\': code = '\\'; break;
            case '/': code = '/'; break;
            case 'b': code = '\b'; break;
            case 'f': code = '\f'; break;
            case 'n': code = '\n'; break;
            case 'r': code = '\r'; break;
            case 't': code = '\t'; break;
            case 'u':
                if (!hex4(s, &code))
                    return fail(s, "a bad \\u escape");
                if (code >= 0xD800 && code < 0xDC00) {
                    uint32_t low = 0;
                    if (s->at + 2 > s->length || s->text[s->at] != '\\' || s->text[s->at + 1] != 'u')
                        return fail(s, "a lone surrogate");
                    s->at += 2;
                    if (!hex4(s, &low) || low < 0xDC00 || low >= 0xE000)
                        return fail(s, "a lone surrogate");
                    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                } else if (code >= 0xDC00 && code < 0xE000) {
                    return fail(s, "a lone surrogate");
                }
                // A database text cannot hold a zero character.
                if (code == 0)
                    return fail(s, "a \\u0000 escape");
                break;
            default: return fail(s, "a bad escape");
            }
            if (keep)
                put_code_point(s, code);
            continue;
        }
        // Unescaped bytes are checked as whole UTF-8 sequences and copied as they stand.
        size_t n = utf8_length((const unsigned char *)s->text + s->at, s->length - s->at);
        if (n == 0)
            return fail(s, "a byte that is not UTF-8");
        for (size_t k = 0; keep && k < n; k++)
            put_byte(s, s->text[s->at + k]);
        s->at += n;
    }
}

// A number as JSON writes it; its text into the arena when `keep`.
static int read_number(scan *s, bool keep, bool *integral)
{
    // start keeps the number's first character so its whole text, sign included, can be copied
    // once checked.
    size_t start = s->at;
    *integral = true;
    if (s->at < s->length && s->text[s->at] == '-')
        s->at++;
    size_t digits = s->at;
    while (s->at < s->length && s->text[s->at] >= '0' && s->text[s->at] <= '9')
        s->at++;
    // At least one digit is needed, and a leading zero only stands alone: -0 passes, 01 fails.
    if (s->at == digits || (s->text[digits] == '0' && s->at - digits > 1))
        return fail(s, "a bad number");
    if (s->at < s->length && s->text[s->at] == '.') {
        *integral = false;
        size_t fraction = ++s->at;
        while (s->at < s->length && s->text[s->at] >= '0' && s->text[s->at] <= '9')
            s->at++;
        if (s->at == fraction)
            return fail(s, "a bad number");
    }
    if (s->at < s->length && (s->text[s->at] == 'e' || s->text[s->at] == 'E')) {
        *integral = false;
        s->at++;
        if (s->at < s->length && (s->text[s->at] == '+' || s->text[s->at] == '-'))
            s->at++;
        size_t exponent = s->at;
        while (s->at < s->length && s->text[s->at] >= '0' && s->text[s->at] <= '9')
            s->at++;
        if (s->at == exponent)
            return fail(s, "a bad number");
    }
    // Eleven characters or more, sign included, such as -1234567890, leave the value fit for real
    // columns only.
    if (*integral && s->at - start > 10)
        *integral = false; // beyond a 32-bit column
    if (keep) {
        for (size_t k = start; k < s->at; k++)
            put_byte(s, s->text[k]);
        put_byte(s, '\0');
    }
    return 0;
}

// Matches a literal at the cursor, moving it only on a match; nullx passes here and then fails at
// the ',' or '}' check.
static bool word(scan *s, const char *w)
{
    size_t n = strlen(w);
    if (s->at + n > s->length || memcmp(s->text + s->at, w, n) != 0)
        return false;
    s->at += n;
    return true;
}

// A field's index in RECORD_COLUMNS, or -1 for a field the table lacks, whose value is then
// checked but not kept; keys are compared as raw bytes, so one written with escapes matches no
// column.
static int column_of(const char *key, size_t length)
{
    for (int i = 0; i < RECORD_COLUMN_COUNT; i++)
        if (strlen(RECORD_COLUMNS[i].name) == length && memcmp(RECORD_COLUMNS[i].name, key, length) == 0)
            return i;
    return -1;
}

int parse_record_line(const char *line, size_t length, record_row *row, char *arena, size_t capacity, size_t *used,
                      char *reason, size_t reason_capacity)
{
    // The scan starts at the caller's *used, so values follow what earlier rows left in the arena.
    scan s = {line, length, 0, arena, capacity, *used, false, reason, reason_capacity};
    // A value left null stands for a field that was absent or null.
    memset(row->values, 0, sizeof row->values);
    row->record_id[0] = '\0';
    row->line = line;
    row->line_length = length;
    // seen catches a field given twice and, at the end, a required field never given.
    bool seen[RECORD_COLUMN_COUNT] = {false};
    bool has_id = false;
    skip_blanks(&s);
    if (s.at >= length || line[s.at] != '{')
        return fail(&s, "not a JSON object");
    s.at++;
    skip_blanks(&s);
    bool first = true;
    for (;;) {
        skip_blanks(&s);
        // An empty object closes only right after '{'; after a comma a key is required, so a
        // trailing comma fails.
        if (s.at < length && line[s.at] == '}' && first) {
            s.at++;
            break;
        }
        if (s.at >= length || line[s.at] != '"')
            return fail(&s, "a key expected");
        size_t key = s.at + 1;
        if (read_string(&s, false) != 0)
            return -1;
        // From after the opening quote to before the closing one: "host" with its quote at 1 gives
        // key 2, at 7 afterwards, length 7 - 1 - 2 = 4.
        size_t key_length = s.at - 1 - key;
        skip_blanks(&s);
        if (s.at >= length || line[s.at] != ':')
            return fail(&s, "':' expected");
        s.at++;
        skip_blanks(&s);
        int column = column_of(line + key, key_length);
        // record_id is no typed column; 9 is its length.
        bool is_id = key_length == 9 && memcmp(line + key, "record_id", 9) == 0;
        if ((column >= 0 && seen[column]) || (is_id && has_id))
            return fail(&s, "a field given twice");
        // value_at marks where this value's text starts in the arena, for the checks and the
        // pointer below.
        size_t value_at = s.used;
        int kind;
        bool integral = false;
        char c = s.at < length ? line[s.at] : '\0';
        if (c == '"') {
            kind = VALUE_STRING;
            // Strings take arena space only for known columns and record_id; other fields are
            // checked and passed over.
            if (read_string(&s, column >= 0 || is_id) != 0)
                return -1;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            kind = VALUE_NUMBER;
            if (read_number(&s, column >= 0, &integral) != 0)
                return -1;
        } else if (word(&s, "null")) {
            kind = VALUE_NULL;
        } else if (word(&s, "true") || word(&s, "false")) {
            kind = VALUE_BOOL;
        } else {
            return fail(&s, c == '{' || c == '[' ? "a nested value (records are flat)" : "a value expected");
        }
        if (is_id) {
            size_t n = s.used - value_at;
            // n - 1 leaves out the NUL read_string put after the digits.
            if (kind != VALUE_STRING || s.full || !is_record_id(s.arena + value_at, n - 1))
                return fail(&s, "record_id is not 32 lower-case hex digits");
            // The id, NUL included, is copied into the row, and its arena space given back, since
            // the row holds its own copy.
            memcpy(row->record_id, s.arena + value_at, RECORD_ID_CAPACITY);
            s.used = value_at;
            has_id = true;
        } else if (column >= 0) {
            seen[column] = true;
            int want = RECORD_COLUMNS[column].kind;
            // A null fits only an optional column; an integer column wants an integral number, a
            // real one any number, and text and time columns a string.
            bool fits = kind == VALUE_NULL ? !RECORD_COLUMNS[column].required
                        : want == COLUMN_INTEGER ? kind == VALUE_NUMBER && integral
                        : want == COLUMN_REAL ? kind == VALUE_NUMBER
                        : kind == VALUE_STRING;
            // A time is checked only when its whole text reached the arena; when the arena is
            // full, its text may be cut, and the line ends in LINE_NO_ROOM unless another check
            // refuses it.
            if (fits && want == COLUMN_TIME && !s.full && !is_record_time(s.arena + value_at))
                fits = false;
            if (!fits) {
                snprintf(reason, reason_capacity, "the field %s is not %s", RECORD_COLUMNS[column].name,
                         want == COLUMN_INTEGER ? "a whole number" : want == COLUMN_REAL ? "a number or null"
                         : want == COLUMN_TIME ? "a UTC time such as 2026-01-31T12:00:00.123Z" : "a string");
                return -1;
            }
            if (kind != VALUE_NULL)
                row->values[column] = s.arena + value_at; // fixed below if the arena filled up
        }
        first = false;
        skip_blanks(&s);
        if (s.at < length && line[s.at] == ',') {
            s.at++;
            continue;
        }
        if (s.at < length && line[s.at] == '}') {
            s.at++;
            break;
        }
        return fail(&s, "',' or '}' expected");
    }
    skip_blanks(&s);
    // Only blanks may follow the closing brace.
    if (s.at != length)
        return fail(&s, "text after the object");
    // Required fields are checked only once the whole object is read, so a malformed line reports
    // its syntax error first.
    for (int i = 0; i < RECORD_COLUMN_COUNT; i++)
        if (RECORD_COLUMNS[i].required && !seen[i]) {
            snprintf(reason, reason_capacity, "no field %s: not a record", RECORD_COLUMNS[i].name);
            return -1;
        }
    // A full arena is reported only once the line's syntax and fields were checked, and *used is
    // left as it was, so the caller can read the line again with more room.
    if (s.full)
        return LINE_NO_ROOM;
    // The digest covers line[0..length) exactly, blanks included, so a line changed by even one
    // space gets another id.
    if (!has_id)
        derived_record_id(line, length, row->record_id);
    *used = s.used;
    return LINE_RECORD;
}
