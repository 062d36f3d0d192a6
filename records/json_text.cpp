#include "json_text.h"

#include <string.h>

enum { ESCAPE_CAPACITY = 8 }; // the longest form of one character: \u00XX or four UTF-8 bytes

// The length of the well-formed UTF-8 sequence of two to four bytes at `c`, or 0.
static int utf8_sequence(const unsigned char *c)
{
    int n = c[0] >= 0xC2 && c[0] <= 0xDF ? 2 : c[0] >= 0xE0 && c[0] <= 0xEF ? 3 : c[0] >= 0xF0 && c[0] <= 0xF4 ? 4 : 0;
    for (int k = 1; k < n; k++)
        if ((c[k] & 0xC0) != 0x80)
            return 0;
    // No overlong forms, no surrogates, nothing above U+10FFFF.
    if ((c[0] == 0xE0 && c[1] < 0xA0) || (c[0] == 0xED && c[1] >= 0xA0) || (c[0] == 0xF0 && c[1] < 0x90) ||
        (c[0] == 0xF4 && c[1] >= 0x90))
        return 0;
    return n;
}

// The JSON form of the character at `c` in `out`; returns how many bytes of `c` it took.
static int escape_one(const unsigned char *c, char out[ESCAPE_CAPACITY])
{
    int n = *c >= 0x80 ? utf8_sequence(c) : 1;
    if (*c == '"' || *c == '\\')
        snprintf(out, ESCAPE_CAPACITY, "\\%c", *c);
    else if (*c < 0x20 || *c == 0x7F)
        snprintf(out, ESCAPE_CAPACITY, "\\u%04x", *c);
    else if (n == 0) {
        snprintf(out, ESCAPE_CAPACITY, "\\ufffd");
        return 1;
    } else {
        memcpy(out, c, (size_t)n);
        out[n] = '\0';
    }
    return n;
}

void put_json_string(FILE *to, const char *text)
{
    fputc('"', to);
    for (const unsigned char *c = (const unsigned char *)text; *c != '\0';) {
        char one[ESCAPE_CAPACITY];
        c += escape_one(c, one);
        fputs(one, to);
    }
    fputc('"', to);
}

bool append_json_string(char *out, size_t capacity, size_t *used, const char *text)
{
    size_t at = *used;
    if (at + 1 >= capacity)
        return false;
    out[at++] = '"';
    for (const unsigned char *c = (const unsigned char *)text; *c != '\0';) {
        char one[ESCAPE_CAPACITY];
        c += escape_one(c, one);
        size_t n = strlen(one);
        if (at + n + 2 > capacity) {
            out[*used] = '\0';
            return false;
        }
        memcpy(out + at, one, n);
        at += n;
    }
    out[at++] = '"';
    out[at] = '\0';
    *used = at;
    return true;
}

bool is_utf8(const char *text, size_t length)
{
    const unsigned char *c = (const unsigned char *)text;
    for (size_t at = 0; at < length;) {
        if (c[at] < 0x80) {
            at++;
            continue;
        }
        // A sequence cut by the end is not whole: its last bytes are looked at only within length.
        int n = c[at] >= 0xF0 ? 4 : c[at] >= 0xE0 ? 3 : 2;
        if (at + (size_t)n > length)
            return false;
        if (utf8_sequence(c + at) == 0)
            return false;
        at += (size_t)n;
    }
    return true;
}
