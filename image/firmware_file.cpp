#include "firmware_file.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "printf_format.h"

enum {
    HEX_DATA = 0x00,
    HEX_END_OF_FILE = 0x01,
    HEX_SEGMENT_ADDRESS = 0x02,
    HEX_START_SEGMENT = 0x03,
    HEX_LINEAR_ADDRESS = 0x04,
    HEX_START_LINEAR = 0x05,
    // Byte count, address (2), type, data, checksum.
    HEX_OVERHEAD = 5,
    // The count is one byte. A HEX count is of data bytes alone, so its longest record is 255
    // data bytes and the overhead; an S-record's count takes in address and checksum.
    HEX_RECORD_MAX_BYTES = 255 + HEX_OVERHEAD,
    SREC_RECORD_MAX_BYTES = 1 + 255,
    // The largest base an extended segment address record (02) can give, plus its offsets.
    HEX_SEGMENT_REACH = 0xFFFF0 + 0xFFFF,
    // The shortest records: a HEX one of no data, an S-record of a 16-bit address and no data.
    HEX_MIN_DIGITS = 10,
    SREC_MIN_DIGITS = 8,

    ELF_HEADER_SIZE = 52,
    ELF_PROGRAM_HEADER_SIZE = 32,
    ELF_CLASS_32 = 1,
    ELF_DATA_LITTLE = 1,
    ELF_MACHINE_ARM = 40,
    ELF_SEGMENT_LOAD = 1
};

static const uint64_t ADDRESS_SPACE = 0x100000000ull;
static const size_t KIB = 1024;
static const size_t MIB = KIB * 1024;
// What a null content reads as.
static const uint8_t NOTHING[1] = {0};
// Where a refusal is not about one line or segment, and "no record found".
static const unsigned long NO_PLACE = (unsigned long)-1;

// One bit for each image byte: which bytes a record has written already. Static, as the reader
// runs once per process (and the fuzz target clears only what its small image needs).
static uint8_t written_bits[IMAGE_MAX_SPAN / 8];

struct file_reader {
    uint32_t base;
    uint32_t flash_size;
    uint8_t *image;
    size_t capacity;
    const char *place_word;    // "line" or "segment": what `place` numbers
    size_t high;               // one past the highest byte written; below it all is written or zeroed
    uint32_t lowest;           // lowest address holding data...
    unsigned long lowest_place; // ...and where it came from
    bool has_data;
    // Naming the earlier writer of a byte written twice: the file is read again up to the
    // second writer, placing nothing, to find the first record that covers `find_address`.
    bool finding;
    unsigned long find_before;
    uint32_t find_address;
    unsigned long found_place;
    char *reason;
    size_t reason_capacity;
};

static int refuse(file_reader *r, unsigned long place, const char *format, ...) PRINTF_FORMAT(3, 4);

static int refuse(file_reader *r, unsigned long place, const char *format, ...)
{
    if (r->finding || r->reason == NULL || r->reason_capacity == 0)
        return -1;
    int used = place != NO_PLACE ? snprintf(r->reason, r->reason_capacity, "%s %lu: ", r->place_word, place) : 0;
    if (used < 0 || (size_t)used >= r->reason_capacity)
        return -1;
    va_list args;
    va_start(args, format);
    vsnprintf(r->reason + used, r->reason_capacity - (size_t)used, format, args);
    va_end(args);
    return -1;
}

// "16 MiB" for whole mebibytes, "512 KiB" for whole kibibytes, else the bytes.
static void describe_size(size_t size, char *out, size_t capacity)
{
    if (size > 0 && size % MIB == 0)
        snprintf(out, capacity, "%lu MiB", (unsigned long)(size / MIB));
    else if (size > 0 && size % KIB == 0)
        snprintf(out, capacity, "%lu KiB", (unsigned long)(size / KIB));
    else
        snprintf(out, capacity, "%lu bytes", (unsigned long)size);
}

static bool bit_set(size_t at)
{
    return (written_bits[at / 8] >> (at % 8) & 1u) != 0;
}

static int place_data(file_reader *r, unsigned long place, uint64_t address, const uint8_t *data, size_t count)
{
    if (count == 0)
        return 0;
    if (r->finding) {
        if (r->found_place == NO_PLACE && place < r->find_before && r->find_address >= address &&
            r->find_address - address < count)
            r->found_place = place;
        return 0;
    }
    if (address + count > ADDRESS_SPACE)
        return refuse(r, place, "data at 0x%08x runs past the end of the 32-bit address space", (unsigned)address);
    if (address < r->base)
        return refuse(r, place, "data at 0x%08x lies below the flash base 0x%08x", (unsigned)address,
                      (unsigned)r->base);
    uint64_t at = address - r->base;
    if (at + count > r->capacity) {
        char limit[32];
        describe_size(r->capacity, limit, sizeof limit);
        return refuse(r, place, "data at 0x%08x..0x%08x would make the image span more than %s from the flash "
                      "base 0x%08x: is a section placed outside flash?", (unsigned)address,
                      (unsigned)(address + count - 1), limit, (unsigned)r->base);
    }
    if (at + count > r->flash_size) {
        char flash[32];
        describe_size(r->flash_size, flash, sizeof flash);
        return refuse(r, place, "data at 0x%08x..0x%08x lies past the end of the flash at 0x%08x (%s from 0x%08x)",
                      (unsigned)address, (unsigned)(address + count - 1), (unsigned)(r->base + r->flash_size), flash,
                      (unsigned)r->base);
    }
    for (size_t i = 0; i < count; i++) {
        if (bit_set((size_t)at + i)) {
            // Someone wrote it before: which record? Read the file again up to this one.
            r->find_address = (uint32_t)(address + i);
            return 1;
        }
    }
    if (at > r->high)
        memset(r->image + r->high, 0, (size_t)at - r->high);
    memcpy(r->image + at, data, count);
    for (size_t i = 0; i < count; i++)
        written_bits[(at + i) / 8] = (uint8_t)(written_bits[(at + i) / 8] | 1u << ((at + i) % 8));
    if (at + count > r->high)
        r->high = (size_t)(at + count);
    if (!r->has_data || address < r->lowest) {
        r->has_data = true;
        r->lowest = (uint32_t)address;
        r->lowest_place = place;
    }
    return 0;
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

static bool blank(uint8_t c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

// The character `c` as the reader shows it in a message: itself when printable, else its code.
static void show_char(uint8_t c, char *out, size_t capacity)
{
    if (c >= 0x20 && c < 0x7F && c != '\'')
        snprintf(out, capacity, "'%c'", c);
    else
        snprintf(out, capacity, "byte 0x%02x", c);
}

// A line that does not begin with its format's lead character (':' or 'S').
static int refuse_lead(file_reader *r, unsigned long line, char lead, uint8_t found)
{
    char shown[16];
    show_char(found, shown, sizeof shown);
    return refuse(r, line, "a record should start with '%c', this line starts with %s", lead, shown);
}

// The low byte of the sum of `count` bytes: both formats' checksums are made from it.
static uint8_t sum_of(const uint8_t *bytes, int count)
{
    uint8_t sum = 0;
    for (int i = 0; i < count; i++)
        sum = (uint8_t)(sum + bytes[i]);
    return sum;
}

// Decodes the hex digits of one record (after its lead character) into `bytes`, which holds
// `most` of its format's longest record; returns how many bytes, or -1 refused.
static int decode_record(file_reader *r, unsigned long line, const uint8_t *digits, size_t count, uint8_t *bytes,
                         size_t most)
{
    for (size_t i = 0; i < count; i++) {
        if (hex_digit(digits[i]) < 0) {
            char shown[16];
            show_char(digits[i], shown, sizeof shown);
            return refuse(r, line, "%s is not a hex digit", shown);
        }
    }
    if (count > 2 * most)
        return refuse(r, line, most == HEX_RECORD_MAX_BYTES
                                   ? "longer than any record (255 data bytes, %u bytes in all, at most)"
                                   : "longer than any record (255 bytes after the byte count at most)",
                      (unsigned)most);
    if (count % 2 != 0)
        return refuse(r, line, "an odd number of hex digits");
    for (size_t i = 0; i < count / 2; i++)
        bytes[i] = (uint8_t)(hex_digit(digits[2 * i]) << 4 | hex_digit(digits[2 * i + 1]));
    return (int)(count / 2);
}

// --- Intel HEX -------------------------------------------------------------------------------

struct hex_state {
    uint32_t upper; // from the last 02 or 04 record: added to each record's 16-bit address
    // The first address record's type and line: 02 and 04 records do not mix (objcopy adds the
    // two bases together where other readers take the last one, so such a file has no one meaning).
    uint8_t address_type;
    unsigned long address_line;
    bool ended;
};

static int read_hex_record(file_reader *r, hex_state *s, unsigned long line, const uint8_t *text, size_t length)
{
    if (s->ended)
        return refuse(r, line, "a record after the end-of-file record");
    if (text[0] != ':')
        return refuse_lead(r, line, ':', text[0]);
    uint8_t bytes[HEX_RECORD_MAX_BYTES] = {0};
    int n = decode_record(r, line, text + 1, length - 1, bytes, sizeof bytes);
    if (n < 0)
        return -1;
    if (n < HEX_OVERHEAD)
        return refuse(r, line, "too short for a record");
    uint32_t count = bytes[0];
    if ((uint32_t)n != count + HEX_OVERHEAD)
        return refuse(r, line, "the byte count says %u data bytes, the record holds %u", (unsigned)count,
                      (unsigned)(n - HEX_OVERHEAD));
    uint8_t expected = (uint8_t)(0x100 - sum_of(bytes, n - 1));
    if (bytes[n - 1] != expected)
        return refuse(r, line, "checksum 0x%02x, should be 0x%02x", bytes[n - 1], expected);

    uint32_t offset16 = (uint32_t)bytes[1] << 8 | bytes[2];
    const uint8_t *data = &bytes[4];
    switch (bytes[3]) {
    case HEX_DATA:
        // A record may run on past its 64 KiB segment, as GNU objcopy reads it.
        return place_data(r, line, (uint64_t)s->upper + offset16, data, count);
    case HEX_END_OF_FILE:
        if (count != 0)
            return refuse(r, line, "an end-of-file record holds no data, this one %u bytes", (unsigned)count);
        s->ended = true;
        return 0;
    case HEX_SEGMENT_ADDRESS:
    case HEX_LINEAR_ADDRESS:
        if (count != 2)
            return refuse(r, line, "an address record holds 2 data bytes, this one %u", (unsigned)count);
        if (s->address_type != 0 && s->address_type != bytes[3])
            return refuse(r, line, "an extended %s address record (type %02u) after the extended %s address record "
                          "of line %lu: readers place such a file differently; use type 04 records alone",
                          bytes[3] == HEX_SEGMENT_ADDRESS ? "segment" : "linear", (unsigned)bytes[3],
                          s->address_type == HEX_SEGMENT_ADDRESS ? "segment" : "linear", s->address_line);
        if (s->address_type == 0) {
            s->address_type = bytes[3];
            s->address_line = line;
        }
        s->upper = ((uint32_t)data[0] << 8 | data[1]) << (bytes[3] == HEX_SEGMENT_ADDRESS ? 4 : 16);
        // A segment base can only place data below 0x110000: never at a flash base above that.
        if (bytes[3] == HEX_SEGMENT_ADDRESS && s->upper != 0 && r->base > (uint32_t)HEX_SEGMENT_REACH)
            return refuse(r, line, "extended segment address 0x%04x (type 02) cannot reach the flash base 0x%08x: "
                          "use extended linear address records (type 04)", (unsigned)(s->upper >> 4),
                          (unsigned)r->base);
        return 0;
    case HEX_START_SEGMENT:
    case HEX_START_LINEAR:
        if (count != 4)
            return refuse(r, line, "a start address record holds 4 data bytes, this one %u", (unsigned)count);
        return 0;
    default:
        return refuse(r, line, "unknown record type 0x%02x", bytes[3]);
    }
}

// --- Motorola S-records ----------------------------------------------------------------------

struct srec_state {
    unsigned long data_records;
    bool ended;
};

static int read_srec_record(file_reader *r, srec_state *s, unsigned long line, const uint8_t *text, size_t length)
{
    if (s->ended)
        return refuse(r, line, "a record after the end record");
    if (text[0] != 'S')
        return refuse_lead(r, line, 'S', text[0]);
    if (length < 2 || text[1] < '0' || text[1] > '9' || text[1] == '4') {
        char shown[16];
        show_char(length < 2 ? (uint8_t)'\n' : text[1], shown, sizeof shown);
        return refuse(r, line, "unknown record type S followed by %s", shown);
    }
    int type = text[1] - '0';
    // Address bytes of S0 .. S9 (S4 is reserved, refused above).
    static const int ADDRESS_BYTES[10] = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};
    int address_bytes = ADDRESS_BYTES[type];
    uint8_t bytes[SREC_RECORD_MAX_BYTES] = {0};
    int n = decode_record(r, line, text + 2, length - 2, bytes, sizeof bytes);
    if (n < 0)
        return -1;
    if (n < 1)
        return refuse(r, line, "too short for a record");
    uint32_t count = bytes[0];
    if ((uint32_t)n != count + 1)
        return refuse(r, line, "the byte count says %u bytes, the record holds %u", (unsigned)count,
                      (unsigned)(n - 1));
    if (count < (uint32_t)address_bytes + 1)
        return refuse(r, line, "too short for an S%d record (%d address bytes and a checksum)", type, address_bytes);
    uint8_t expected = (uint8_t)~sum_of(bytes, n - 1);
    if (bytes[n - 1] != expected)
        return refuse(r, line, "checksum 0x%02x, should be 0x%02x", bytes[n - 1], expected);

    uint32_t address = 0;
    for (int i = 0; i < address_bytes; i++)
        address = address << 8 | bytes[1 + i];
    const uint8_t *data = &bytes[1 + address_bytes];
    size_t data_count = count - (uint32_t)address_bytes - 1;
    switch (type) {
    case 0: // header: a name or comment, not loaded
        return 0;
    case 1:
    case 2:
    case 3:
        s->data_records++;
        return place_data(r, line, address, data, data_count);
    case 5:
    case 6:
        if (data_count != 0)
            return refuse(r, line, "a count record holds no data, this one %u bytes", (unsigned)data_count);
        if (address != s->data_records)
            return refuse(r, line, "the count record says %lu data records, the file holds %lu before it",
                          (unsigned long)address, s->data_records);
        return 0;
    default: // 7, 8, 9: the end, with the start address
        if (data_count != 0)
            return refuse(r, line, "an end record holds no data, this one %u bytes", (unsigned)data_count);
        s->ended = true;
        return 0;
    }
}

// --- The text formats: one record a line -----------------------------------------------------

// Reads every line; returns 0, -1 refused, or 1 when a byte is written twice (line in *where).
static int read_lines(file_reader *r, firmware_format format, const uint8_t *text, size_t length,
                      unsigned long *where, bool *ended)
{
    hex_state hex;
    srec_state srec;
    memset(&hex, 0, sizeof hex);
    memset(&srec, 0, sizeof srec);
    unsigned long line = 0;
    size_t at = 0;
    while (at < length) {
        line++;
        if (r->finding && line >= r->find_before)
            break;
        size_t end = at;
        while (end < length && text[end] != '\n')
            end++;
        size_t next = end < length ? end + 1 : end;
        size_t first = at;
        while (first < end && blank(text[first]))
            first++;
        while (end > first && blank(text[end - 1]))
            end--;
        // Nothing writes a byte-order mark before a record; a text editor may, and then the file
        // is still text for people, but no longer HEX or S-records for the tools.
        if (line == 1 && end - first >= 3 && memcmp(text + first, "\xEF\xBB\xBF", 3) == 0) {
            *where = line;
            return refuse(r, line, "a UTF-8 byte-order mark before the first record: save the file without one");
        }
        if (end > first) {
            int result = format == FORMAT_INTEL_HEX ? read_hex_record(r, &hex, line, text + first, end - first)
                                                    : read_srec_record(r, &srec, line, text + first, end - first);
            if (result != 0) {
                *where = line;
                return result;
            }
        }
        at = next;
    }
    *where = line > 0 ? line : 1;
    *ended = format == FORMAT_INTEL_HEX ? hex.ended : srec.ended;
    return 0;
}

static int parse_text(file_reader *r, firmware_format format, const uint8_t *text, size_t length)
{
    r->place_word = "line";
    unsigned long where = 0;
    bool ended = false;
    int result = read_lines(r, format, text, length, &where, &ended);
    if (result == 1) {
        uint32_t address = r->find_address;
        r->finding = true;
        r->find_before = where;
        unsigned long ignored = 0;
        read_lines(r, format, text, length, &ignored, &ended);
        r->finding = false;
        return refuse(r, where, "address 0x%08x is also written by line %lu", (unsigned)address, r->found_place);
    }
    if (result != 0)
        return -1;
    if (!ended)
        return refuse(r, where, format == FORMAT_INTEL_HEX ? "the file ends without an end-of-file record"
                                                             : "the file ends without an end record (S7, S8 or S9)");
    if (!r->has_data)
        return refuse(r, NO_PLACE, "no data records");
    return 0;
}

// --- ELF -------------------------------------------------------------------------------------

static uint32_t read_le16(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8;
}

static uint32_t read_le32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static const char *machine_name(uint32_t machine)
{
    switch (machine) {
    case 3: return "x86";
    case 8: return "MIPS";
    case 20: return "PowerPC";
    case 40: return "Arm";
    case 62: return "x86-64";
    case 183: return "AArch64";
    case 243: return "RISC-V";
    default: return NULL;
    }
}

// Reads the loadable segments; returns 0, -1 refused, or 1 when a byte is written twice
// (segment in *where).
static int read_segments(file_reader *r, const uint8_t *elf, size_t length, uint32_t count, uint32_t table,
                         unsigned long *where)
{
    for (uint32_t i = 0; i < count; i++) {
        // Segments are numbered from 0, as readelf's section-to-segment mapping numbers them.
        unsigned long place = (unsigned long)i;
        if (r->finding && place >= r->find_before)
            break;
        const uint8_t *header = elf + table + (size_t)i * ELF_PROGRAM_HEADER_SIZE;
        uint32_t type = read_le32(header), offset = read_le32(header + 4), load = read_le32(header + 12);
        uint32_t file_size = read_le32(header + 16), memory_size = read_le32(header + 20);
        if (type != ELF_SEGMENT_LOAD || file_size == 0)
            continue;
        *where = place;
        if ((uint64_t)offset + file_size > length)
            return refuse(r, place, "its %u bytes at file offset 0x%x lie outside the file",
                          (unsigned)file_size, (unsigned)offset);
        if (file_size > memory_size)
            return refuse(r, place, "%u bytes in the file, more than its %u bytes in memory",
                          (unsigned)file_size, (unsigned)memory_size);
        int result = place_data(r, place, load, elf + offset, file_size);
        if (result != 0)
            return result;
    }
    return 0;
}

static int parse_elf(file_reader *r, const uint8_t *elf, size_t length)
{
    r->place_word = "segment";
    if (length < 4 || memcmp(elf, "\x7f" "ELF", 4) != 0)
        return refuse(r, NO_PLACE, "not an ELF file (no ELF header)");
    if (length < ELF_HEADER_SIZE)
        return refuse(r, NO_PLACE, "cut short: %lu bytes, less than an ELF header", (unsigned long)length);
    uint32_t machine = elf[5] == ELF_DATA_LITTLE ? read_le16(elf + 18) : (uint32_t)elf[18] << 8 | elf[19];
    if (elf[4] != ELF_CLASS_32 || elf[5] != ELF_DATA_LITTLE || machine != ELF_MACHINE_ARM) {
        const char *name = machine_name(machine);
        char shown[32];
        if (name == NULL)
            snprintf(shown, sizeof shown, "machine %u", (unsigned)machine);
        return refuse(r, NO_PLACE, "not a 32-bit little-endian Arm ELF: it is a %s %s %s ELF",
                      elf[4] == ELF_CLASS_32 ? "32-bit" : elf[4] == 2 ? "64-bit" : "unknown-class",
                      elf[5] == ELF_DATA_LITTLE ? "little-endian" : elf[5] == 2 ? "big-endian" : "unknown-order",
                      name != NULL ? name : shown);
    }
    uint32_t table = read_le32(elf + 28);
    uint32_t entry_size = read_le16(elf + 42), count = read_le16(elf + 44);
    if (count == 0)
        return refuse(r, NO_PLACE, "no loadable bytes: the ELF has no program headers (an object file, not a program?)");
    if (entry_size != ELF_PROGRAM_HEADER_SIZE)
        return refuse(r, NO_PLACE, "program headers of %u bytes, not the %d of a 32-bit ELF", (unsigned)entry_size,
                      (int)ELF_PROGRAM_HEADER_SIZE);
    if ((uint64_t)table + (uint64_t)count * ELF_PROGRAM_HEADER_SIZE > length)
        return refuse(r, NO_PLACE, "the program headers lie outside the file");
    unsigned long where = 0;
    int result = read_segments(r, elf, length, count, table, &where);
    if (result == 1) {
        uint32_t address = r->find_address;
        r->finding = true;
        r->find_before = where;
        unsigned long ignored = 0;
        read_segments(r, elf, length, count, table, &ignored);
        r->finding = false;
        return refuse(r, where, "address 0x%08x is also written by segment %lu", (unsigned)address, r->found_place);
    }
    if (result != 0)
        return -1;
    if (!r->has_data)
        return refuse(r, NO_PLACE, "no loadable bytes: no loadable segment holds bytes of the file");
    return 0;
}

// --- The formats together --------------------------------------------------------------------

const char *firmware_format_name(firmware_format format)
{
    switch (format) {
    case FORMAT_INTEL_HEX: return "ihex";
    case FORMAT_SREC: return "srec";
    case FORMAT_ELF: return "elf";
    default: return "binary";
    }
}

const char *firmware_format_title(firmware_format format)
{
    switch (format) {
    case FORMAT_INTEL_HEX: return "Intel HEX";
    case FORMAT_SREC: return "Motorola S-records";
    case FORMAT_ELF: return "Arm ELF";
    default: return "raw binary";
    }
}

static bool ends_with(const char *name, const char *suffix)
{
    size_t n = strlen(name), m = strlen(suffix);
    if (n < m)
        return false;
    for (size_t i = 0; i < m; i++) {
        char c = name[n - m + i];
        if (c >= 'A' && c <= 'Z')
            c = (char)(c - 'A' + 'a');
        if (c != suffix[i])
            return false;
    }
    return true;
}

// A record of a text format by itself on the line at `at`: a lead ("S" and one digit, or ":"),
// then nothing but hex digits, at least `digits_at_least` of them.
static bool record_line_at(const uint8_t *content, size_t length, size_t at, bool srec, size_t digits_at_least)
{
    while (at < length && blank(content[at]))
        at++;
    if (srec) {
        if (at + 2 > length || content[at] != 'S' || content[at + 1] < '0' || content[at + 1] > '9')
            return false;
        at += 2;
    } else {
        if (at >= length || content[at] != ':')
            return false;
        at += 1;
    }
    size_t digits = 0;
    while (at < length && hex_digit(content[at]) >= 0) {
        at++;
        digits++;
    }
    while (at < length && blank(content[at]))
        at++;
    return digits >= digits_at_least && (at == length || content[at] == '\n');
}

// The first record of a text format, by itself on its line after any blank lines.
static bool starts_with_record(const uint8_t *content, size_t length, bool srec, size_t digits_at_least)
{
    size_t at = 0;
    while (at < length && (blank(content[at]) || content[at] == '\n'))
        at++;
    return record_line_at(content, length, at, srec, digits_at_least);
}

// Text, not a binary: no control byte but the white space of text files. A firmware binary
// always has some (its vector table holds addresses such as 0x08004201 and 0x20005000).
static bool is_text(const uint8_t *content, size_t length)
{
    for (size_t i = 0; i < length; i++) {
        uint8_t c = content[i];
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') || c == 0x7F)
            return false;
    }
    return true;
}

// The format of the first line of `content` that is plainly a record, when `content` is text:
// HEX or S-records behind a byte-order mark or a comment are still text that must never go to
// flash as it is. FORMAT_RAW when there is none.
static firmware_format text_with_records(const uint8_t *content, size_t length)
{
    if (!is_text(content, length))
        return FORMAT_RAW;
    for (size_t at = 0; at < length;) {
        if (length - at >= 3 && memcmp(content + at, "\xEF\xBB\xBF", 3) == 0)
            at += 3;
        if (record_line_at(content, length, at, false, HEX_MIN_DIGITS))
            return FORMAT_INTEL_HEX;
        if (record_line_at(content, length, at, true, SREC_MIN_DIGITS))
            return FORMAT_SREC;
        while (at < length && content[at] != '\n')
            at++;
        at++;
    }
    return FORMAT_RAW;
}

int choose_firmware_format(const char *name, const uint8_t *content, size_t length, firmware_format *format,
                           char *reason, size_t reason_capacity)
{
    if (reason != NULL && reason_capacity > 0)
        reason[0] = '\0';
    if (name == NULL)
        name = "";
    if (content == NULL) {
        content = NOTHING;
        length = 0;
    }
    firmware_format by_content = FORMAT_RAW;
    if (length >= 4 && memcmp(content, "\x7f" "ELF", 4) == 0)
        by_content = FORMAT_ELF;
    else if (starts_with_record(content, length, false, HEX_MIN_DIGITS))
        by_content = FORMAT_INTEL_HEX;
    else if (starts_with_record(content, length, true, SREC_MIN_DIGITS))
        by_content = FORMAT_SREC;
    else
        by_content = text_with_records(content, length);

    firmware_format by_name = FORMAT_RAW;
    if (ends_with(name, ".hex") || ends_with(name, ".ihex") || ends_with(name, ".ihx"))
        by_name = FORMAT_INTEL_HEX;
    else if (ends_with(name, ".srec") || ends_with(name, ".s19") || ends_with(name, ".s28") ||
             ends_with(name, ".s37") || ends_with(name, ".mot"))
        by_name = FORMAT_SREC;
    else if (ends_with(name, ".elf") || ends_with(name, ".axf"))
        by_name = FORMAT_ELF;

    if (by_content != FORMAT_RAW && ends_with(name, ".bin")) {
        if (reason != NULL && reason_capacity > 0)
            snprintf(reason, reason_capacity, "named .bin (raw binary), but the file is plainly %s: give it the "
                     "name of its format", by_content == FORMAT_INTEL_HEX ? "Intel HEX text"
                                           : by_content == FORMAT_SREC    ? "S-record text"
                                                                          : "an ELF file");
        *format = FORMAT_RAW;
        return -1;
    }
    *format = by_content != FORMAT_RAW ? by_content : by_name;
    return 0;
}

int parse_firmware(firmware_format format, const uint8_t *content, size_t length, uint32_t base, uint32_t flash_size,
                   uint8_t *image, size_t capacity, size_t *image_length, char *reason, size_t reason_capacity)
{
    file_reader r;
    memset(&r, 0, sizeof r);
    r.base = base;
    r.flash_size = flash_size;
    r.image = image;
    r.capacity = image == NULL ? 0 : capacity < (size_t)IMAGE_MAX_SPAN ? capacity : (size_t)IMAGE_MAX_SPAN;
    r.reason = reason;
    r.reason_capacity = reason_capacity;
    r.found_place = NO_PLACE;
    if (reason != NULL && reason_capacity > 0)
        reason[0] = '\0';
    *image_length = 0;
    if (content == NULL) {
        content = NOTHING;
        length = 0;
    }
    if (image == NULL)
        return refuse(&r, NO_PLACE, "no room for the image");

    int result;
    if (format == FORMAT_RAW) {
        if (length == 0)
            return refuse(&r, NO_PLACE, "the image is empty");
        if (length > r.capacity) {
            char limit[32];
            describe_size(r.capacity, limit, sizeof limit);
            return refuse(&r, NO_PLACE, "the image is %lu bytes, more than %s", (unsigned long)length, limit);
        }
        if (length > flash_size) {
            char flash[32];
            describe_size(flash_size, flash, sizeof flash);
            return refuse(&r, NO_PLACE, "the image is %lu bytes, more than the flash's %s from 0x%08x",
                          (unsigned long)length, flash, (unsigned)base);
        }
        memcpy(image, content, length);
        *image_length = length;
        return 0;
    }
    memset(written_bits, 0, r.capacity / 8 + (r.capacity % 8 != 0));
    if (format == FORMAT_ELF)
        result = parse_elf(&r, content, length);
    else
        result = parse_text(&r, format, content, length);
    if (result != 0)
        return -1;
    if (r.lowest != base)
        return refuse(&r, r.lowest_place, "the lowest address is 0x%08x, not the flash base 0x%08x",
                      (unsigned)r.lowest, (unsigned)base);
    *image_length = r.high;
    return 0;
}

int read_firmware(const char *name, const uint8_t *content, size_t length, uint32_t base, uint32_t flash_size,
                  uint8_t *image, size_t capacity, size_t *image_length, firmware_format *format, char *reason,
                  size_t reason_capacity)
{
    *image_length = 0;
    if (choose_firmware_format(name, content, length, format, reason, reason_capacity) != 0)
        return -1;
    return parse_firmware(*format, content, length, base, flash_size, image, capacity, image_length, reason,
                          reason_capacity);
}

bool parse_flash_size(const char *text, uint32_t *size)
{
    if (text == NULL)
        return false;
    bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char *at = hex ? text + 2 : text;
    uint64_t value = 0;
    size_t digits = 0;
    for (; *at != '\0'; at++, digits++) {
        int digit = hex_digit((uint8_t)*at);
        if (digit < 0 || (!hex && digit > 9))
            break;
        value = value * (hex ? 16 : 10) + (uint64_t)digit;
        if (value > IMAGE_MAX_SPAN)
            return false;
    }
    uint64_t unit = 1;
    if (*at == 'K' || *at == 'k')
        unit = KIB;
    else if (*at == 'M' || *at == 'm')
        unit = MIB;
    if (unit != 1)
        at++;
    value *= unit;
    if (digits == 0 || *at != '\0' || value < KIB || value > IMAGE_MAX_SPAN || value % KIB != 0)
        return false;
    *size = (uint32_t)value;
    return true;
}
