/*
 * Handles a serial-number field placed inside a firmware image. parse_serial_format turns a format
 * text (u32le, u32be, u64le, or ascii:N with an optional template) into a serial_format.
 * format_serial, field_of_serial_text and describe_serial use that format to write a number or
 * text into the field's bytes and to show those bytes back. check_serial_field checks where the
 * field goes: inside the image, aligned for integer kinds, past the vector table found by
 * vector_table_end, and still holding a placeholder. serial_format_max bounds the numbers a format
 * can hold, and format_serial refuses anything above it.
 */
#include "serial_field.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum {
    VECTOR_SYSTEM_WORDS = 16, // the Cortex-M system vectors, always there
    VECTOR_MAX_WORDS = 256,   // with 240 interrupts at most
    SHOWN_BYTES_MAX = 16,     // a refusal shows this many of the bytes found
    DECIMAL_DIGITS_MAX = 20   // of a 64-bit number
};

// Writes nothing when there is no buffer. REFUSE below expects locals named `reason` and
// `capacity` to be in scope.
static void say(char *reason, size_t capacity, const char *format, ...)
{
    if (reason != NULL && capacity > 0) {
        va_list args;
        va_start(args, format);
        vsnprintf(reason, capacity, format, args);
        va_end(args);
    }
}

// Said in `reason`: false.
#define REFUSE(...) (say(reason, capacity, __VA_ARGS__), false)

// A leading digit is required because strtoul would also take leading spaces and a sign, so
// "ascii: 5" and "ascii:-1" are refused. For "ascii:12:SN%08u", length becomes 12 and end points
// at the second ':'.
static bool parse_length(const char *text, const char **end, int32_t *length)
{
    char *after = NULL;
    if (*text < '0' || *text > '9')
        return false;
    unsigned long n = strtoul(text, &after, 10);
    if (n < 1 || n > SERIAL_TEXT_MAX)
        return false;
    *length = (int32_t)n;
    *end = after;
    return true;
}

// Appends `c` to `out` (capacity SERIAL_TEMPLATE_CAPACITY): false when it is full.
static bool append_char(char *out, char c)
{
    // Relies on `out` being NUL-terminated; parse_serial_format zeroes prefix and suffix before
    // the template is read.
    size_t used = strlen(out);
    if (used + 1 >= SERIAL_TEMPLATE_CAPACITY)
        return false;
    out[used] = c;
    out[used + 1] = '\0';
    return true;
}

// TEMPLATE: text, one %u (zero-padded as %08u), text; %% is a percent sign.
static bool parse_template(const char *t, serial_format *f, char *reason, size_t capacity)
{
    // Text before the number goes to prefix and text after it to suffix. For example, "SN%08u-A"
    // gives prefix "SN", 8 digits and suffix "-A". A bare %u leaves digits at 0, meaning no
    // padding. "%%" adds one '%' because p skips the second one.
    bool number = false;
    for (const char *p = t; *p != '\0'; p++) {
        char *side = number ? f->suffix : f->prefix;
        bool percent = *p == '%' && p[1] == '%';
        if (*p != '%' || percent) {
            if (!append_char(side, *p))
                return REFUSE("the template '%s' is too long", t);
            p += percent ? 1 : 0;
            continue;
        }
        if (number)
            return REFUSE("the template '%s' holds more than one number: give one %%u", t);
        p++;
        int32_t digits = 0;
        if (*p == '0') {
            p++;
            // The width stops growing once it passes SERIAL_TEXT_MAX. That leaves a digit at p, so
            // the 'u' check refuses it. A width without a leading 0, as in "%5u", is refused the
            // same way.
            while (*p >= '0' && *p <= '9' && digits <= SERIAL_TEXT_MAX)
                digits = digits * 10 + (*p++ - '0');
            if (digits == 0)
                return REFUSE("the template '%s' pads with zeros to no width: write %%08u", t);
        }
        if (*p != 'u')
            return REFUSE("the template '%s' takes the number as %%u or %%0Nu (zero-padded to N digits), nothing else",
                          t);
        f->digits = digits;
        number = true;
    }
    if (!number)
        return REFUSE("the template '%s' holds no %%u for the number", t);
    return true;
}

bool parse_serial_format(const char *text, serial_format *f, char *reason, size_t capacity)
{
    memset(f, 0, sizeof *f);
    if (text == NULL)
        return REFUSE("no serial format");
    if (strcmp(text, "u32le") == 0 || strcmp(text, "u32be") == 0) {
        // The fourth character tells "u32le" from "u32be".
        f->kind = text[3] == 'l' ? SERIAL_U32LE : SERIAL_U32BE;
        f->length = 4;
        return true;
    }
    if (strcmp(text, "u64le") == 0) {
        f->kind = SERIAL_U64LE;
        f->length = 8;
        return true;
    }
    const char *after = NULL;
    if (strncmp(text, "ascii:", 6) != 0 || !parse_length(text + 6, &after, &f->length) ||
        (*after != '\0' && *after != ':'))
        return REFUSE(
                      "the serial format is u32le, u32be, u64le or ascii:N[:TEMPLATE] (N from 1 to %d, as "
                      "ascii:12:SN%%08u), not '%s'",
                      (int)SERIAL_TEXT_MAX, text);
    f->kind = SERIAL_ASCII;
    // With no template, the number is zero-padded to fill the field. For example, ascii:6 writes
    // 42 as "000042".
    if (*after == '\0') {
        f->digits = f->length; // the number alone, filling the field
        return true;
    }
    if (!parse_template(after + 1, f, reason, capacity))
        return false;
    size_t fixed = strlen(f->prefix) + strlen(f->suffix);
    // The fixed text plus the width (or one digit when there is none) must fit. ascii:10:SN%08u
    // needs 2 + 8 = 10 and passes; ascii:9 with the same template is refused.
    if (fixed + (size_t)(f->digits > 0 ? f->digits : 1) > (size_t)f->length)
        return REFUSE("the template '%s' needs more than the field's %d characters", after + 1,
                      (int)f->length);
    return true;
}

uint64_t serial_format_max(const serial_format *f)
{
    if (f->kind == SERIAL_U32LE || f->kind == SERIAL_U32BE)
        return 0xFFFFFFFFu;
    if (f->kind == SERIAL_U64LE)
        return UINT64_MAX;
    // Cannot underflow, because parse_serial_format made sure the fixed text leaves at least one
    // character. For ascii:10:SN%08u, room is 8 and the max is 99999999. Twenty digits already
    // cover every 64-bit value.
    size_t room = (size_t)f->length - strlen(f->prefix) - strlen(f->suffix);
    if (room >= DECIMAL_DIGITS_MAX)
        return UINT64_MAX;
    uint64_t max = 0;
    for (size_t i = 0; i < room; i++)
        max = max * 10 + 9;
    return max;
}

bool format_serial(const serial_format *f, uint64_t number, uint8_t *field, char *text, size_t text_capacity)
{
    if (number > serial_format_max(f))
        return false;
    if (f->kind != SERIAL_ASCII) {
        for (int32_t i = 0; i < f->length; i++) {
            // u32be stores the high byte first; u32le and u64le store the low byte first. For
            // example, 0x12345678 as u32be becomes 12 34 56 78.
            int32_t shift = 8 * (f->kind == SERIAL_U32BE ? f->length - 1 - i : i);
            field[i] = (uint8_t)(number >> shift);
        }
        snprintf(text, text_capacity, "%llu", (unsigned long long)number);
        return true;
    }
    char written[SERIAL_TEXT_MAX + 1];
    // The number is at most serial_format_max, so it fits in the room left by the fixed text.
    int n = snprintf(written, sizeof written, "%s%0*llu%s", f->prefix, (int)f->digits, (unsigned long long)number,
                     f->suffix);
    if (n < 0 || n > f->length)
        return false;
    // A shorter serial ends with zero bytes, as a C string in the flash does.
    memset(field, 0, (size_t)f->length);
    memcpy(field, written, (size_t)n);
    snprintf(text, text_capacity, "%s", written);
    return true;
}

bool field_of_serial_text(const serial_format *f, const char *text, uint8_t *field, char *reason, size_t capacity)
{
    size_t n = strlen(text);
    if (f->kind != SERIAL_ASCII) {
        char *end = NULL;
        errno = 0;
        // As in parse_length, a leading digit is required; otherwise end stays null and the text
        // is refused. errno catches overflow of strtoull. format_serial then refuses values above
        // the field, such as 4294967296 for u32le.
        unsigned long long v = text[0] >= '0' && text[0] <= '9' ? strtoull(text, &end, 10) : 0;
        char written[SERIAL_TEXT_MAX + 1];
        if (end == NULL || *end != '\0' || errno != 0 || !format_serial(f, v, field, written, sizeof written))
            return REFUSE("'%.80s' is no whole number that fits the field's %d bytes", text, (int)f->length);
        return true;
    }
    // Text for an ascii field is stored as given; the template is not applied to it.
    if (n == 0 || n > (size_t)f->length)
        return REFUSE("'%.80s' is %s the field's %d characters", text, n == 0 ? "empty, not" : "longer than",
                      (int)f->length);
    for (size_t i = 0; i < n; i++)
        if ((unsigned char)text[i] < 0x20 || (unsigned char)text[i] >= 0x7F)
            return REFUSE("'%.80s' holds a character that is not printable ASCII", text);
    // Bytes of a field, not a string: a shorter serial ends with zero bytes.
    for (int32_t i = 0; i < f->length; i++)
        field[i] = (size_t)i < n ? (uint8_t)text[i] : 0;
    return true;
}

void describe_serial(const serial_format *f, const uint8_t *field, char *text, size_t text_capacity)
{
    if (text_capacity == 0)
        return;
    // Rebuilds the number with the same byte order format_serial used.
    if (f->kind != SERIAL_ASCII) {
        uint64_t number = 0;
        for (int32_t i = 0; i < f->length; i++) {
            int32_t shift = 8 * (f->kind == SERIAL_U32BE ? f->length - 1 - i : i);
            number |= (uint64_t)field[i] << shift;
        }
        snprintf(text, text_capacity, "%llu", (unsigned long long)number);
        return;
    }
    size_t used = 0;
    text[0] = '\0';
    // Stops at the first zero byte. Backslashes and unprintable bytes are shown as \xNN so the
    // shown text cannot be misread. The loop stops before a piece that would not fit, so the text
    // stays terminated.
    for (int32_t i = 0; i < f->length && field[i] != 0; i++) {
        char one[8];
        if (field[i] >= 0x20 && field[i] < 0x7F && field[i] != '\\')
            snprintf(one, sizeof one, "%c", field[i]);
        else
            snprintf(one, sizeof one, "\\x%02x", field[i]);
        size_t n = strlen(one);
        if (used + n + 1 > text_capacity)
            return;
        memcpy(text + used, one, n + 1);
        used += n;
    }
}

static uint32_t read_le32(const uint8_t *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

int32_t vector_table_end(const uint8_t *image, int32_t size, uint32_t base, int32_t skip, int32_t skip_length)
{
    // Starts past the 16 system words and scans up to word 255. Zero words count as reserved; an
    // odd address inside the image counts as a handler; the first other word ends the scan. The
    // end is set past the last handler found. With base 0x08000000 and 0x1000 bytes, word
    // 0x08000201 is a handler and 0xFFFFFFFF stops the scan.
    int32_t end = VECTOR_SYSTEM_WORDS * 4;
    for (int32_t i = VECTOR_SYSTEM_WORDS; i < VECTOR_MAX_WORDS && 4 * i + 4 <= size; i++) {
        int32_t at = 4 * i;
        // Words overlapping the skipped range are ignored, so a placeholder written there neither
        // ends the table nor extends it.
        if (at + 4 > skip && at < skip + skip_length)
            continue;
        uint32_t word = read_le32(image + at);
        bool handler = (word & 1u) != 0 && (word & ~1u) >= base && (uint64_t)(word & ~1u) < (uint64_t)base + (uint32_t)size;
        if (word != 0 && !handler)
            break;
        if (handler)
            end = at + 4;
    }
    return end < size ? end : size;
}

bool is_serial_placeholder(const serial_format *f, const uint8_t *field, const uint8_t *placeholder)
{
    // A given placeholder must match exactly. Otherwise an all-0xFF field (erased flash) or an
    // all-zero field counts as a placeholder.
    if (placeholder != NULL)
        return memcmp(field, placeholder, (size_t)f->length) == 0;
    bool erased = true, zero = true;
    for (int32_t i = 0; i < f->length; i++) {
        erased = erased && field[i] == 0xFF;
        zero = zero && field[i] == 0x00;
    }
    return erased || zero;
}

static void hex_bytes(const uint8_t *bytes, int32_t length, char *out, size_t capacity)
{
    size_t used = 0;
    out[0] = '\0';
    // Shows at most 16 bytes as "aa bb", adding " ..." when the field is longer.
    for (int32_t i = 0; i < length && i < SHOWN_BYTES_MAX && used + 4 < capacity; i++)
        used += (size_t)snprintf(out + used, capacity - used, "%s%02x", i > 0 ? " " : "", bytes[i]);
    if (length > SHOWN_BYTES_MAX && used + 5 < capacity)
        snprintf(out + used, capacity - used, " ...");
}

int check_serial_field(const uint8_t *image, int32_t size, uint32_t base, uint32_t address, const serial_format *f,
                       const uint8_t *placeholder, char *reason, size_t capacity)
{
    // A size of 0 or less is treated as 1 for the message. The field's last address is computed in
    // 64 bits so it cannot wrap.
    uint64_t last = (uint64_t)base + (uint64_t)(size > 0 ? size : 1) - 1u;
    if (address < base || (uint64_t)address + (uint64_t)f->length - 1u > last) {
        say(reason, capacity, "the serial field at %#x (%d bytes) lies outside the image (%#x to %#llx)",
            (unsigned)address, (int)f->length, (unsigned)base, (unsigned long long)last);
        return -1;
    }
    int32_t offset = (int32_t)(address - base);
    // Integer fields must sit at an offset from the base that is a multiple of their own length, 4
    // or 8; ASCII fields may sit anywhere.
    int32_t align = f->kind == SERIAL_ASCII ? 1 : f->length;
    if (offset % align != 0) {
        say(reason, capacity,
            "the serial field at %#x is not aligned for its %d-byte integer: give an address that is a multiple of %d",
            (unsigned)address, (int)f->length, (int)align);
        return -1;
    }
    // The field's own offset is passed as the skip range, so the field's own bytes do not end the
    // table scan.
    int32_t table = vector_table_end(image, size, base, offset, f->length);
    if (offset < table) {
        say(reason, capacity, "the serial field at %#x lies inside the vector table (%#x to %#x)", (unsigned)address,
            (unsigned)base, (unsigned)(base + (uint32_t)table - 1u));
        return -1;
    }
    if (!is_serial_placeholder(f, image + offset, placeholder)) {
        char found[SHOWN_BYTES_MAX * 3 + 8];
        hex_bytes(image + offset, f->length, found, sizeof found);
        say(reason, capacity,
            "the serial field at %#x holds %s in the image, not a placeholder (all 0xff or all 0x00%s): is that "
            "address code or data?",
            (unsigned)address, found, placeholder != NULL ? ", or --serial-placeholder" : "");
        return -1;
    }
    return 0;
}
