// A unit's own serial number, written into a field of the image as each unit is updated: the
// field's format, the checks that keep a wrong address from overwriting code, and the bytes of
// one number. Portable; the numbers themselves come from the command line's counter.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum {
    SERIAL_TEXT_MAX = 64, // ascii:N takes N from 1 to this
    SERIAL_TEMPLATE_CAPACITY = 96,
    SERIAL_REASON_CAPACITY = 256,
    SERIAL_FIELD_MAX = SERIAL_TEXT_MAX
};

enum serial_kind : int32_t { SERIAL_U32LE = 0, SERIAL_U32BE = 1, SERIAL_U64LE = 2, SERIAL_ASCII = 3 };

// --serial-format: u32le, u32be, u64le, or ascii:N[:TEMPLATE] (TEMPLATE holds one %u, which may
// be zero-padded as %08u; %% is a percent sign; without a TEMPLATE the number fills all N digits).
struct serial_format {
    serial_kind kind;
    int32_t length; // the field's bytes
    char prefix[SERIAL_TEMPLATE_CAPACITY];
    char suffix[SERIAL_TEMPLATE_CAPACITY];
    int32_t digits; // the number's least digits, zero-padded (0: as many as it has)
};

// Reads a format: true, or false with one line in `reason`.
bool parse_serial_format(const char *text, serial_format *f, char *reason, size_t capacity);
// The largest number the format can write.
uint64_t serial_format_max(const serial_format *f);
// The field's bytes for `number` (f->length of them) into `field`, and the serial as written, in
// text, into `text` (the number in decimal for the integer formats). False when it does not fit.
bool format_serial(const serial_format *f, uint64_t number, uint8_t *field, char *text, size_t text_capacity);
// The field's bytes for a serial given as text (a line of a list): a whole number in decimal for
// the integer formats, the characters themselves (printable ASCII, at most f->length) for ascii.
// False with `reason` when it is not one.
bool field_of_serial_text(const serial_format *f, const char *text, uint8_t *field, char *reason, size_t capacity);
// The serial that `field` holds, in text: a number for the integer formats, the characters for
// ascii (bytes outside printable ASCII as \xHH).
void describe_serial(const serial_format *f, const uint8_t *field, char *text, size_t text_capacity);

// Checks the field at `address` against the image written from `base` (`size` bytes): inside the
// image, past the vector table, aligned for an integer format, and holding a placeholder there
// (every byte 0xFF, every byte 0x00, or `placeholder` when one is given, f->length bytes). 0, or
// -1 with one line naming the address and the bytes found in `reason`.
int check_serial_field(const uint8_t *image, int32_t size, uint32_t base, uint32_t address, const serial_format *f,
                       const uint8_t *placeholder, char *reason, size_t capacity);
// Whether `field` (f->length bytes) is a placeholder, as check_serial_field takes one.
bool is_serial_placeholder(const serial_format *f, const uint8_t *field, const uint8_t *placeholder);
// Where the image's vector table ends, in bytes from its start: its 16 system words, then every
// word that is zero or a Thumb address inside the image, up to 256 words in all (the field's own
// bytes, at `skip` for `skip_length`, are passed over).
int32_t vector_table_end(const uint8_t *image, int32_t size, uint32_t base, int32_t skip, int32_t skip_length);
