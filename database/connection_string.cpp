/*
 * Reads ODBC-style connection strings part by part. read_part takes one KEY=VALUE part from a
 * given position and reports where the next part starts, and each public function loops over it.
 * check_connection_string reports the first malformed part, while next_part, which the lookups and
 * password hiding use, stops silently at one. Keys named pwd or password, in any case, are treated
 * as passwords: their values are masked in a copy, hidden in other text, overwritten in place, or
 * refused by connection_value.
 */
#include "connection_string.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

// One part of the string: its key at [key, key_end), its value at [value, value_end), and
// where the next part starts; false with `reason` when it is malformed.
struct part {
    // Positions are byte offsets into the whole string, and a braced value's span includes both
    // braces.
    size_t key, key_end, value, value_end, next;
};

static bool blank(char c)
{
    return c == ' ' || c == '\t';
}

static bool is_password_key(const char *text, size_t from, size_t to)
{
    static const char PWD[] = "pwd", PASSWORD[] = "password";
    size_t n = to - from;
    // Choosing by length first means "pw" or "passwd" never match. Only the string's side is
    // lowercased, since the wanted words are already lowercase.
    const char *want = n == 3 ? PWD : n == 8 ? PASSWORD : NULL;
    if (want == NULL)
        return false;
    for (size_t k = 0; k < n; k++)
        if (tolower((unsigned char)text[from + k]) != want[k])
            return false;
    return true;
}

// `quiet`: the part's text is not shown in `reason` (it may be a password's, split by a ';').
static bool read_part(const char *text, size_t at, part *p, bool quiet, char *reason, size_t capacity)
{
    size_t i = at;
    // Blanks around the key are not part of it: " Uid =u" gives the key "Uid".
    while (blank(text[i]))
        i++;
    p->key = i;
    while (text[i] != '\0' && text[i] != '=' && text[i] != ';')
        i++;
    p->key_end = i;
    while (p->key_end > p->key && blank(text[p->key_end - 1]))
        p->key_end--;
    // A part that reaches a ';' or the end before any '=' is refused.
    if (text[i] != '=') {
        // Character positions in messages start at 1.
        if (quiet)
            snprintf(reason, capacity,
                     "the part at character %d has no '=': parts are KEY=VALUE, and a value with ';' goes in "
                     "braces, as Pwd={...}", (int)at + 1);
        else
            snprintf(reason, capacity, "the part '%.*s' at character %d has no '=': parts are KEY=VALUE",
                     (int)(i - at > 60 ? 60 : i - at), text + at, (int)at + 1);
        return false;
    }
    if (p->key_end == p->key) {
        snprintf(reason, capacity, "the part at character %d has no key before its '='", (int)at + 1);
        return false;
    }
    i++;
    while (blank(text[i]))
        i++;
    if (text[i] == '{') {
        size_t open = i;
        p->value = i;
        i++;
        for (;;) {
            if (text[i] == '\0') {
                snprintf(reason, capacity, "the brace at character %d is never closed", (int)open + 1);
                return false;
            }
            // "}}" is a brace inside the value and is stepped over whole, so "{a}}b}" ends at its
            // last brace.
            if (text[i] == '}' && text[i + 1] == '}') {
                i += 2;
                continue;
            }
            if (text[i] == '}')
                break;
            i++;
        }
        // This steps past the closing brace, so value_end is one past it.
        i++;
        p->value_end = i;
        while (blank(text[i]))
            i++;
        if (text[i] != '\0' && text[i] != ';') {
            snprintf(reason, capacity, "text after the closing brace at character %d: a braced value ends its part",
                     (int)i);
            return false;
        }
    } else {
        // Blanks after an unbraced value, up to the ';', stay in its span.
        p->value = i;
        while (text[i] != '\0' && text[i] != ';') {
            // A brace inside an unbraced value is refused, so each brace in an accepted part
            // opens, closes or sits doubled inside a braced value.
            if (text[i] == '{' || text[i] == '}') {
                snprintf(reason, capacity, "a brace at character %d inside a value: brace the whole value",
                         (int)i + 1);
                return false;
            }
            i++;
        }
        p->value_end = i;
    }
    // next points past the ';', or at the terminator for the last part.
    p->next = text[i] == ';' ? i + 1 : i;
    return true;
}

int check_connection_string(const char *text, char *reason, size_t capacity)
{
    if (capacity > 0)
        reason[0] = '\0';
    bool any = false;
    bool password_seen = false; // an unbraced ';' in a password leaves its rest as the next part
    size_t at = 0;
    while (text[at] != '\0') {
        size_t i = at;
        while (blank(text[i]))
            i++;
        // Empty and blank-only parts between semicolons are skipped, so ";;DSN=plant;" passes.
        if (text[i] == ';') { // an empty part, as after a trailing semicolon
            at = i + 1;
            continue;
        }
        if (text[i] == '\0')
            break;
        part p;
        // Once a password key has been read, later parts are reported without their text: in
        // "Pwd=a;b;Uid=x" the part "b" has no '=' and is named only by its position.
        if (!read_part(text, at, &p, password_seen, reason, capacity))
            return -1;
        password_seen = password_seen || is_password_key(text, p.key, p.key_end);
        any = true;
        at = p.next;
    }
    // A string of only blanks and semicolons has no part and is refused.
    if (!any) {
        snprintf(reason, capacity, "an empty connection string: give KEY=VALUE parts, e.g. DSN=plant");
        return -1;
    }
    return 0;
}

void connection_without_password(const char *text, char *out, size_t capacity)
{
    if (capacity == 0)
        return;
    out[0] = '\0';
    size_t used = 0, at = 0;
    char ignored[CONNECTION_REASON_CAPACITY];
    // `used` counts what snprintf would have written, so it can pass `capacity`, and the loop
    // stops there.
    while (text[at] != '\0' && used < capacity) {
        if (blank(text[at]) || text[at] == ';') { // between parts
            out[used++] = text[at++];
            // This keeps the output terminated after each separator is copied one byte at a time.
            // When the buffer fills, the terminator takes the last byte's place.
            out[used < capacity ? used : capacity - 1] = '\0';
            continue;
        }
        part p;
        if (!read_part(text, at, &p, true, ignored, sizeof ignored)) {
            snprintf(out + used, capacity - used, "%s", text + at);
            return;
        }
        // For a password part, the text up to the value is kept, then "***", then the part's ';'
        // if it had one: "Uid=u;Pwd={s;t}" becomes "Uid=u;Pwd=***".
        bool hide = is_password_key(text, p.key, p.key_end);
        int n = hide ? snprintf(out + used, capacity - used, "%.*s***%s", (int)(p.value - at), text + at,
                                text[p.next - 1] == ';' && p.next > p.value_end ? ";" : "")
                     : snprintf(out + used, capacity - used, "%.*s", (int)(p.next - at), text + at);
        used = n < 0 ? capacity : used + (size_t)n;
        at = p.next;
    }
}

// Replaces each copy of value[0..length) in `text` by "***", within `capacity`.
static void hide_value(const char *value, size_t length, char *text, size_t capacity)
{
    if (length == 0)
        return;
    for (char *at = text; *at != '\0';) {
        if (strncmp(at, value, length) != 0) {
            at++;
            continue;
        }
        size_t tail = strlen(at + length);
        size_t used = (size_t)(at - text);
        if (used + 4 > capacity) { // no room for the mark: the text ends before the password
            *at = '\0';
            return;
        }
        if (used + 3 + tail + 1 > capacity) // a password shorter than its mark: the tail cut to fit
            tail = capacity - used - 4;
        // The tail moves first so that the mark does not overwrite it, and with a value shorter
        // than three bytes the tail moves right.
        memmove(at + 3, at + length, tail);
        memcpy(at, "***", 3);
        at[3 + tail] = '\0';
        // The scan resumes after the mark, so the mark itself is never matched again.
        at += 3;
    }
}

// The next part of `text` from *at on, *at moved past it: false at the end (or where the rest
// does not read as parts).
static bool next_part(const char *text, size_t *at, part *p)
{
    char ignored[CONNECTION_REASON_CAPACITY];
    // Empty parts and blanks are skipped before reading, as check_connection_string does.
    while (blank(text[*at]) || text[*at] == ';')
        (*at)++;
    if (text[*at] == '\0' || !read_part(text, *at, p, true, ignored, sizeof ignored))
        return false;
    *at = p->next;
    return true;
}

void hide_passwords(const char *connection, char *text, size_t capacity)
{
    size_t at = 0;
    part p;
    while (next_part(connection, &at, &p)) {
        if (!is_password_key(connection, p.key, p.key_end))
            continue;
        // The raw value is hidden first, braces included, and then the text inside the braces:
        // Pwd={a;b} hides "{a;b}" and then "a;b".
        hide_value(connection + p.value, p.value_end - p.value, text, capacity);
        if (p.value_end - p.value > 2 && connection[p.value] == '{')
            hide_value(connection + p.value + 1, p.value_end - p.value - 2, text, capacity);
    }
}

void blank_passwords(char *text)
{
    size_t at = 0;
    part p;
    while (next_part(text, &at, &p)) {
        if (!is_password_key(text, p.key, p.key_end))
            continue;
        // Overwriting keeps the string's length and leaves no ';' or brace inside the value, so
        // the loop's next_part reads the rest of the string as before.
        bool braced = p.value_end - p.value >= 2 && text[p.value] == '{';
        for (size_t k = p.value + (braced ? 1 : 0); k < p.value_end - (braced ? 1 : 0); k++)
            text[k] = 'x';
    }
}

bool connection_value(const char *text, const char *key, char *out, size_t capacity)
{
    size_t at = 0, key_length = strlen(key);
    part p;
    while (next_part(text, &at, &p)) {
        // Keys are compared case-insensitively by length and bytes, and the first matching part
        // that is not a password wins.
        bool match = p.key_end - p.key == key_length;
        for (size_t k = 0; match && k < key_length; k++)
            match = tolower((unsigned char)text[p.key + k]) == tolower((unsigned char)key[k]);
        if (match && !is_password_key(text, p.key, p.key_end)) {
            bool braced = p.value_end - p.value >= 2 && text[p.value] == '{';
            size_t from = p.value + (braced ? 1 : 0), to = p.value_end - (braced ? 1 : 0);
            // Only the outer braces are removed, so a "}}" inside stays as it is, and the value is
            // cut to fit `capacity`.
            snprintf(out, capacity, "%.*s", (int)(to - from), text + from);
            return true;
        }
    }
    return false;
}
