/*
 * Reads Intel HEX text into a flash image one line at a time. parse_intel_hex splits the text into
 * lines, trims blanks and hands each non-empty line to read_record. read_record decodes and
 * checksums the record, then either places its data through place_data or updates the address
 * state. All state lives in one hex_reader: the upper address from the last 02 or 04 record, the
 * high-water mark of written bytes, the lowest data address with its line, and whether the
 * end-of-file record was seen. After the last line, an end record, some data, and a lowest address
 * equal to the base are all required.
 */
#include "intel_hex.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "printf_format.h"

enum {
    RECORD_DATA = 0x00,
    RECORD_END_OF_FILE = 0x01,
    RECORD_SEGMENT_ADDRESS = 0x02,
    RECORD_START_SEGMENT = 0x03,
    RECORD_LINEAR_ADDRESS = 0x04,
    RECORD_START_LINEAR = 0x05,
    // Byte count, address (2), type, data, checksum.
    RECORD_OVERHEAD = 5,
    // 255 data bytes plus 5 gives 260 bytes, so a record holds at most 520 hex digits after the
    // ':'.
    RECORD_MAX_BYTES = HEX_MAX_DATA + RECORD_OVERHEAD,
    SEGMENT_SIZE = 0x10000
};

// Zeroed before use: upper 0, nothing written, no lowest address yet, not ended.
struct hex_reader {
    uint32_t base;
    uint8_t *image;
    size_t capacity;
    uint32_t upper;     // from the last 02 or 04 record: added to each record's 16-bit address
    size_t high;        // one past the highest image byte written; below it all is written or zeroed
    uint32_t lowest;    // lowest address that holds data...
    unsigned long lowest_line; // ...and the line that put it there (0: no data yet)
    bool ended;
    char *reason;
    size_t reason_capacity;
};

static int refuse(hex_reader *r, unsigned long line, const char *format, ...) PRINTF_FORMAT(3, 4);

static int refuse(hex_reader *r, unsigned long line, const char *format, ...)
{
    if (r->reason == NULL || r->reason_capacity == 0)
        return -1;
    int used = line > 0 ? snprintf(r->reason, r->reason_capacity, "line %lu: ", line) : 0;
    if (used < 0 || (size_t)used >= r->reason_capacity)
        return -1;
    va_list args;
    va_start(args, format);
    vsnprintf(r->reason + used, r->reason_capacity - (size_t)used, format, args);
    va_end(args);
    return -1;
}

static int hex_digit(uint8_t c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

static int place_data(hex_reader *r, unsigned long line, uint32_t offset16, const uint8_t *data, uint32_t count)
{
    if (count == 0)
        return 0;
    // offset16 is at most 0xFFFF and count at most 255, so the sum cannot wrap. For example,
    // offset 0xFFF0 with 0x20 bytes reaches 0x10010 and is refused.
    if (offset16 + count > SEGMENT_SIZE)
        return refuse(r, line, "the record runs past the end of its 64 KiB segment");
    // At most 0xFFFF0000 + 0xFFFF: the record stays inside its segment.
    uint32_t address = r->upper + offset16;
    if (address < r->base)
        return refuse(r, line, "address 0x%08x is below the flash base 0x%08x", (unsigned)address, (unsigned)r->base);
    // Held in 64 bits so `at + count` cannot wrap before it is compared with the capacity.
    uint64_t at = address - r->base;
    if (at + count > r->capacity)
        return refuse(r, line, "address 0x%08x is beyond the largest image (%lu bytes from 0x%08x)", (unsigned)address,
                      (unsigned long)r->capacity, (unsigned)r->base);
    // Bytes between the old high-water mark and this record are zeroed, so addresses no record
    // names read as zero in the image.
    if (at > r->high)
        memset(r->image + r->high, 0, (size_t)at - r->high);
    memcpy(r->image + at, data, count);
    if (at + count > r->high)
        r->high = (size_t)(at + count);
    // Lines count from 1, so a lowest_line of 0 means no data has been placed yet.
    if (r->lowest_line == 0 || address < r->lowest) {
        r->lowest = address;
        r->lowest_line = line;
    }
    return 0;
}

static int read_record(hex_reader *r, unsigned long line, const uint8_t *text, size_t length)
{
    // Only non-blank lines reach here, so blank lines after the end record pass while any record
    // is refused.
    if (r->ended)
        return refuse(r, line, "a record after the end-of-file record");
    if (text[0] != ':')
        return refuse(r, line, "a record starts with ':'");
    size_t digits = length - 1;
    // The length is checked before decoding, so the loop below never writes past bytes[].
    if (digits > 2 * (size_t)RECORD_MAX_BYTES)
        return refuse(r, line, "longer than any record (%d data bytes at most)", HEX_MAX_DATA);
    if (digits % 2 != 0)
        return refuse(r, line, "an odd number of hex digits");
    if (digits < 2 * (size_t)RECORD_OVERHEAD)
        return refuse(r, line, "too short for a record");
    uint8_t bytes[RECORD_MAX_BYTES] = {0};
    size_t n = digits / 2;
    for (size_t i = 0; i < n; i++) {
        int hi = hex_digit(text[1 + 2 * i]), lo = hex_digit(text[2 + 2 * i]);
        if (hi < 0 || lo < 0) {
            uint8_t c = hi < 0 ? text[1 + 2 * i] : text[2 + 2 * i];
            if (c >= 0x20 && c < 0x7F)
                return refuse(r, line, "'%c' is not a hex digit", c);
            return refuse(r, line, "byte 0x%02x is not a hex digit", c);
        }
        bytes[i] = (uint8_t)(hi << 4 | lo);
    }
    uint32_t count = bytes[0];
    // For example, ":10..." says 0x10 data bytes, so the record must decode to 21 bytes, which is
    // 42 digits.
    if (n != count + RECORD_OVERHEAD)
        return refuse(r, line, "the byte count says %u data bytes, the record holds %u", (unsigned)count,
                      (unsigned)(n - RECORD_OVERHEAD));
    // The checksum is the two's complement of the sum of every byte before it. A sum of 0x34
    // expects 0xCC; a sum of 0x00 gives 0x100, which truncates to 0x00.
    uint8_t sum = 0;
    for (size_t i = 0; i + 1 < n; i++)
        sum = (uint8_t)(sum + bytes[i]);
    uint8_t expected = (uint8_t)(0x100 - sum);
    if (bytes[n - 1] != expected)
        return refuse(r, line, "checksum 0x%02x, should be 0x%02x", bytes[n - 1], expected);

    uint32_t offset16 = (uint32_t)bytes[1] << 8 | bytes[2];
    const uint8_t *data = &bytes[4];
    switch (bytes[3]) {
    case RECORD_DATA:
        return place_data(r, line, offset16, data, count);
    case RECORD_END_OF_FILE:
        if (count != 0)
            return refuse(r, line, "an end-of-file record holds no data, this one %u bytes", (unsigned)count);
        r->ended = true;
        return 0;
    case RECORD_SEGMENT_ADDRESS:
    case RECORD_LINEAR_ADDRESS:
        if (count != 2)
            return refuse(r, line, "an address record holds 2 data bytes, this one %u", (unsigned)count);
        // A segment record shifts its value by 4 and a linear record by 16. For example, 02 with
        // 0x1000 gives 0x00010000, and 04 with 0x0800 gives 0x08000000.
        r->upper = ((uint32_t)data[0] << 8 | data[1]) << (bytes[3] == RECORD_SEGMENT_ADDRESS ? 4 : 16);
        return 0;
    case RECORD_START_SEGMENT:
    case RECORD_START_LINEAR:
        if (count != 4)
            return refuse(r, line, "a start address record holds 4 data bytes, this one %u", (unsigned)count);
        return 0;
    default:
        return refuse(r, line, "unknown record type 0x%02x", bytes[3]);
    }
}

static bool blank(uint8_t c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

int parse_intel_hex(const uint8_t *text, size_t length, uint32_t base, uint8_t *image, size_t capacity,
                    size_t *image_length, char *reason, size_t reason_capacity)
{
    hex_reader r;
    memset(&r, 0, sizeof r);
    r.base = base;
    r.image = image;
    // Without an image the capacity is 0, so any data record is refused as beyond the largest
    // image.
    r.capacity = image != NULL ? capacity : 0;
    r.reason = reason;
    r.reason_capacity = reason_capacity;
    if (reason != NULL && reason_capacity > 0)
        reason[0] = '\0';
    *image_length = 0;
    if (text == NULL)
        length = 0;

    unsigned long line = 0;
    size_t at = 0;
    while (at < length) {
        line++;
        size_t end = at;
        while (end < length && text[end] != '\n')
            end++;
        // next steps past the '\n'. A last line with no line end is still read.
        size_t next = end < length ? end + 1 : end;
        size_t first = at;
        while (first < end && blank(text[first]))
            first++;
        // Trailing blanks include '\r', so CR LF lines decode like LF lines.
        while (end > first && blank(text[end - 1]))
            end--;
        if (end > first && read_record(&r, line, text + first, end - first) != 0)
            return -1;
        at = next;
    }
    if (!r.ended)
        return refuse(&r, line > 0 ? line : 1, "the file ends without an end-of-file record");
    // Data records with a zero byte count place nothing, so a file holding only those ends here.
    if (r.lowest_line == 0)
        return refuse(&r, 0, "no data records");
    // Blamed on the line that set the lowest address. For example, data starting at 0x08000100
    // with base 0x08000000 is refused.
    if (r.lowest != base)
        return refuse(&r, r.lowest_line, "the lowest address is 0x%08x, not the flash base 0x%08x",
                      (unsigned)r.lowest, (unsigned)base);
    *image_length = r.high;
    return 0;
}
