// The firmware file reader: where the bytes of each format land, which format a file is taken
// for, and every fault it refuses, with the one line that names it. The build and
// firmware-update read through this same reader (tests/image_formats/ checks it against GNU
// objcopy on a real linked program); the fuzz target runs it over arbitrary bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firmware_file.h"

namespace {

typedef std::vector<uint8_t> bytes;

const uint32_t FLASH = 0x08004000u;

struct parsed {
    int result;
    bytes image;
    std::string reason;
};

// Runs parse_firmware into a fresh buffer of `capacity` bytes and returns what came back. The
// capacity defaults to 0x20000 and flash_size to IMAGE_MAX_SPAN, so only the flash-size test
// limits the flash itself.
parsed parse(firmware_format format, const bytes &content, uint32_t base = FLASH, size_t capacity = 0x20000,
             uint32_t flash_size = IMAGE_MAX_SPAN)
{
    parsed p;
    bytes image(capacity, 0xEE); // not zero: the reader must zero the gaps itself
    // Starts at 99, not 0, so the failure cases' empty-image checks hold only if the reader itself
    // writes a length of 0 when it refuses a file.
    size_t length = 99;
    char reason[FIRMWARE_REASON_CAPACITY];
    p.result = parse_firmware(format, content.data(), content.size(), base, flash_size, image.data(), image.size(),
                              &length, reason, sizeof reason);
    // Keeps only the first `length` bytes, so on success the image runs from the base to the
    // highest byte written, and on failure, with length 0, it is empty.
    p.image.assign(image.begin(), image.begin() + (long)length);
    // Read as a C string. The success cases expect an empty reason, so the reader must also write
    // "" when it accepts a file.
    p.reason = reason;
    return p;
}

// Copies the characters without a terminating NUL, so text content reaches the reader exactly as a
// file of that text would.
bytes text(const std::string &s)
{
    return bytes(s.begin(), s.end());
}

// Little-endian: 0x08004000 written at `at` gives the bytes 00 40 00 08.
void put32(bytes &b, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; i++)
        b[at + (size_t)i] = (uint8_t)(value >> (8 * i));
}

// Writes the low two bytes of `value`, low byte first; any higher bits are dropped.
void put16(bytes &b, size_t at, uint32_t value)
{
    b[at] = (uint8_t)value;
    b[at + 1] = (uint8_t)(value >> 8);
}

// One program header for elf(): what kind of segment it is, where it loads, and its file and
// memory sizes.
struct segment {
    // The cases use 1 for a loadable segment and 4 for a note, following the ELF program header
    // types.
    uint32_t type;
    uint32_t load;   // physical (load) address
    bytes data;      // the file bytes
    uint32_t memory; // size in memory, at least the file bytes
};

// ELF e_machine numbers: 40 is Arm, 3 is 32-bit x86 and 62 is x86-64.
enum { ARM = 40, X86 = 3, X86_64 = 62 };

// A 32-bit ELF with the program headers given: header, program header table, then each
// segment's bytes. `elf_class`, `order` and `machine` are written as asked, to make bad ones.
bytes elf(const std::vector<segment> &segments, uint32_t machine = ARM, uint8_t elf_class = 1, uint8_t order = 1)
{
    // A 32-bit ELF header is 52 bytes and each program header 32, so segment bytes start at 52 +
    // 32n. With one segment they start at 84 (0x54), the offset named in the "lie outside the
    // file" reason below.
    size_t table = 52, at = table + 32 * segments.size();
    bytes b(at, 0);
    // e_ident: the magic, the class and data order as asked, and version 1; the rest of the header
    // stays zero unless set below.
    b[0] = 0x7F, b[1] = 'E', b[2] = 'L', b[3] = 'F', b[4] = elf_class, b[5] = order, b[6] = 1;
    put16(b, 16, 2); // an executable
    // Only e_machine follows the requested byte order; every other field is written little-endian
    // by put16 and put32. The big-endian case therefore differs from a good file only in its order
    // byte and the machine field.
    if (order == 2) {
        b[18] = (uint8_t)(machine >> 8);
        b[19] = (uint8_t)machine;
    } else {
        put16(b, 18, machine);
    }
    // e_phoff, the program header table offset, at 28; e_ehsize, e_phentsize and e_phnum follow at
    // 40, 42 and 44.
    put32(b, 28, (uint32_t)table);
    put16(b, 40, 52);
    put16(b, 42, 32);
    put16(b, 44, (uint32_t)segments.size());
    for (size_t i = 0; i < segments.size(); i++) {
        const segment &s = segments[i];
        size_t h = table + 32 * i;
        put32(b, h, s.type);
        // p_offset is the buffer's size before this segment's bytes are appended, so segments lie
        // end to end in the order given.
        put32(b, h + 4, (uint32_t)b.size());
        // p_vaddr: a load address from FLASH up to 0x20000000 is used as the virtual address too,
        // and any other becomes 0x20000000. The virtual address therefore differs from the load
        // address (p_paddr, next) only for loads outside that range.
        put32(b, h + 8, s.load >= FLASH && s.load < 0x20000000u ? s.load : 0x20000000u);
        put32(b, h + 12, s.load);
        // p_filesz is the data's length; the "lie outside the file" check below patches it
        // afterwards.
        put32(b, h + 16, (uint32_t)s.data.size());
        // p_memsz is never less than p_filesz, so a `memory` of 0 means "the same as the file
        // bytes"; the "more file than memory" check patches it afterwards.
        put32(b, h + 20, s.memory > s.data.size() ? s.memory : (uint32_t)s.data.size());
        b.insert(b.end(), s.data.begin(), s.data.end());
    }
    return b;
}

// Bytes counting up from `first`, wrapping past 0xFF: series(3, 0x50) is 50 51 52 and series(256,
// 0) ends at FF.
bytes series(size_t length, uint8_t first)
{
    bytes b(length);
    for (size_t i = 0; i < length; i++)
        b[i] = (uint8_t)(first + i);
    return b;
}

// One Intel HEX record with its checksum, and its line end. `count` says how many data bytes
// the count byte claims (the data's own length unless given).
std::string hex_record(uint32_t address, uint8_t type, const bytes &data, int count = -1)
{
    // Count, address high byte, address low byte, then type; only the low 16 bits of `address` are
    // written. A count of 256 would wrap to 0 anyway, and the 256-byte case passes 0 explicitly.
    bytes fields = {(uint8_t)(count >= 0 ? count : (int)data.size()), (uint8_t)(address >> 8), (uint8_t)address, type};
    fields.insert(fields.end(), data.begin(), data.end());
    uint8_t sum = 0;
    for (uint8_t b : fields)
        sum = (uint8_t)(sum + b);
    // Two's-complement checksum over every field. For data {0xAA} at 0x4000, type 0: the sum is
    // 0x01+0x40+0x00+0x00+0xAA = 0xEB, the checksum is 0x15, and the record is ":01400000AA15". A
    // sum of 0 gives 0x100, which the cast turns into 0.
    fields.push_back((uint8_t)(0x100 - sum));
    std::string line = ":";
    for (uint8_t b : fields) {
        // Upper-case digits, the same case as most of the hand-written records in the tests.
        static const char DIGITS[] = "0123456789ABCDEF";
        line += DIGITS[b >> 4];
        line += DIGITS[b & 0xF];
    }
    return line + "\n";
}

// The upper address 0x0800 (an extended linear address record) and the end-of-file record.
const std::string UPPER = ":020000040800F2\n";
const std::string HEX_END = ":00000001FF\n";
// The UTF-8 byte-order mark, put in front of a record file to test that it is refused or
// recognised.
const std::string BOM = "\xEF\xBB\xBF";

// Every case must parse with result 0 and give exactly the listed image. The buffer is prefilled
// with 0xEE, so the zeros expected in gaps prove the reader wrote them.
TEST(FirmwareFile, PlacesEveryRecordFromTheBaseAndZeroFillsTheGaps)
{
    bytes text_part = series(8, 0x10), data_part = series(4, 0xA0);
    // A case names its format and flash base, gives the file content and gives the image expected
    // from that base.
    struct {
        const char *name;
        firmware_format format;
        uint32_t base;
        bytes content;
        bytes image;
    } cases[] = {
        {"HEX: linear address, two records", FORMAT_INTEL_HEX, FLASH,
         text(":020000040800F2\n:0440000001020304B2\n:02400400AABB55\n:00000001FF\n"),
         {0x01, 0x02, 0x03, 0x04, 0xAA, 0xBB}},
        {"HEX: a gap between records reads as zeros", FORMAT_INTEL_HEX, FLASH,
         text(":020000040800F2\n:0240000011119C\n:02400400222276\n:00000001FF\n"), {0x11, 0x11, 0, 0, 0x22, 0x22}},
        {"HEX: records out of order", FORMAT_INTEL_HEX, FLASH,
         text(":020000040800F2\n:02400400222276\n:0240000011119C\n:00000001FF\n"), {0x11, 0x11, 0, 0, 0x22, 0x22}},
        {"HEX: CR LF, blank lines, lower case, start address records", FORMAT_INTEL_HEX, FLASH,
         text(":020000040800f2\r\n\r\n:0400000508004201ac\r\n:0440000001020304b2\r\n:00000001ff\r\n\r\n"),
         {0x01, 0x02, 0x03, 0x04}},
        {"HEX: segment addresses", FORMAT_INTEL_HEX, 0x10000u,
         text(":020000021000EC\n:02000000A1A2BB\n:020000021001EB\n:02000200B1B299\n:00000001FF\n"),
         {0xA1, 0xA2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xB1, 0xB2}},
        {"HEX: a record running on past its 64 KiB segment, as objcopy reads it", FORMAT_INTEL_HEX, 0x0800FFFEu,
         text(":020000040800F2\n:04FFFE0001020304F5\n:00000001FF\n"), {0x01, 0x02, 0x03, 0x04}},
        {"HEX: no line end after the end-of-file record", FORMAT_INTEL_HEX, FLASH,
         text(":020000040800F2\n:01400000AA15\n:00000001FF"), {0xAA}},
        {"S-records: header, S3 data with a gap, count, S7 end, CR LF", FORMAT_SREC, FLASH,
         text("S00600004844521B\r\nS3090800400001020304A4\r\nS30708004006AABB45\r\nS5030002FA\r\nS70508004000B2\r\n"),
         {0x01, 0x02, 0x03, 0x04, 0, 0, 0xAA, 0xBB}},
        {"S-records: S2 data, S8 end", FORMAT_SREC, 0x10000u, text("S2060100001122C5\nS804010000FA\n"),
         {0x11, 0x22}},
        {"S-records: S1 data, S9 end, a 24-bit count", FORMAT_SREC, 0x1000u,
         text("S1051000A1A2A7\nS604000001FA\nS9031000EC\n"), {0xA1, 0xA2}},
        {"ELF: .text and .rodata, .data stored in flash after them with its .bss, a note", FORMAT_ELF, FLASH,
         elf({{1, FLASH, text_part, 0}, {4, 0, series(3, 0x50), 0}, {1, FLASH + 10, data_part, 0x200}}),
         {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0, 0, 0xA0, 0xA1, 0xA2, 0xA3}},
        {"ELF: a loadable segment with no file bytes adds nothing", FORMAT_ELF, FLASH,
         elf({{1, FLASH, series(2, 1), 0}, {1, 0x20000000u, {}, 0x400}}), {0x01, 0x02}},
        {"raw binary: the bytes themselves", FORMAT_RAW, FLASH, text(":not HEX"), text(":not HEX")},
        // A HEX record is its count and 5 bytes: 255 data bytes make 260, as objcopy and srec_cat read them.
        {"HEX: a record of 252 data bytes", FORMAT_INTEL_HEX, FLASH,
         text(UPPER + hex_record(0x4000, 0, series(252, 1)) + HEX_END), series(252, 1)},
        {"HEX: a record of 255 data bytes", FORMAT_INTEL_HEX, FLASH,
         text(UPPER + hex_record(0x4000, 0, series(255, 7)) + HEX_END), series(255, 7)},
        {"HEX: a zero extended segment address alone", FORMAT_INTEL_HEX, 0x4000u,
         text(":020000020000FC\n:01400000AA15\n" + HEX_END), {0xAA}},
    };
    for (const auto &c : cases) {
        // Default capacity 0x20000 and no flash-size limit below IMAGE_MAX_SPAN, so only the
        // format rules decide these cases.
        parsed p = parse(c.format, c.content, c.base);
        EXPECT_EQ(p.result, 0) << c.name << ": " << p.reason;
        EXPECT_EQ(p.image, c.image) << c.name;
    }
}

// Each faulty file must be refused with -1, an empty image and exactly the listed one-line reason,
// located by line number for text formats and by segment number for ELF.
TEST(FirmwareFile, RefusesEveryFaultWithOneLineThatSaysWhere)
{
    const std::string L = ":020000040800F2\n"; // the upper address 0x0800
    const std::string END = ":00000001FF\n";
    // An ELF with no segments cut to 20 bytes, shorter than the 52-byte header, for the "cut
    // short" case.
    bytes cut = elf({});
    cut.resize(20);
    struct {
        const char *name;
        firmware_format format;
        bytes content;
        const char *reason;
    } cases[] = {
        {"HEX: no end-of-file record", FORMAT_INTEL_HEX, text(L + ":0440000001020304B2\n"),
         "line 2: the file ends without an end-of-file record"},
        {"HEX: a record after the end-of-file record", FORMAT_INTEL_HEX,
         text(L + ":0440000001020304B2\n" + END + ":02400400AABB55\n"), "line 4: a record after the end-of-file record"},
        {"HEX: a bad checksum", FORMAT_INTEL_HEX, text(L + ":0440000001020304B3\n" + END),
         "line 2: checksum 0xb3, should be 0xb2"},
        {"HEX: a bad hex digit", FORMAT_INTEL_HEX, text(L + ":04400000010G0304B2\n" + END),
         "line 2: 'G' is not a hex digit"},
        {"HEX: a byte count that disagrees with the record", FORMAT_INTEL_HEX, text(L + ":0540000001020304B1\n" + END),
         "line 2: the byte count says 5 data bytes, the record holds 4"},
        {"HEX: an unknown record type", FORMAT_INTEL_HEX, text(L + ":0440000601020304AC\n" + END),
         "line 2: unknown record type 0x06"},
        {"HEX: a line that is no record", FORMAT_INTEL_HEX, text(L + "0440000001020304B2\n" + END),
         "line 2: a record should start with ':', this line starts with '0'"},
        {"HEX: a record repeated, byte for byte", FORMAT_INTEL_HEX,
         text(L + ":0440000001020304B2\n:0440000001020304B2\n" + END),
         "line 3: address 0x08004000 is also written by line 2"},
        {"HEX: a record overlapping the middle of an earlier one", FORMAT_INTEL_HEX,
         text(L + ":0440000001020304B2\n:02400400AABB55\n:01400200EECF\n" + END),
         "line 4: address 0x08004002 is also written by line 2"},
        {"HEX: data below the flash base", FORMAT_INTEL_HEX, text(L + ":0400000001020304F2\n" + END),
         "line 2: data at 0x08000000 lies below the flash base 0x08004000"},
        {"HEX: a lowest address other than the flash base", FORMAT_INTEL_HEX,
         text(L + ":02401000AABB49\n:02400400AABB55\n" + END),
         "line 3: the lowest address is 0x08004004, not the flash base 0x08004000"},
        {"HEX: data spanning more than 16 MiB", FORMAT_INTEL_HEX,
         text(L + ":0440000001020304B2\n:020000040900F1\n:01400000AA15\n" + END),
         "line 4: data at 0x09004000..0x09004000 would make the image span more than 16 MiB from the flash base "
         "0x08004000: is a section placed outside flash?"},
        {"HEX: no data at all", FORMAT_INTEL_HEX, text(END), "no data records"},
        {"S-records: no end record", FORMAT_SREC, text("S3090800400001020304A4\n"),
         "line 1: the file ends without an end record (S7, S8 or S9)"},
        {"S-records: a record after the end record", FORMAT_SREC,
         text("S3090800400001020304A4\nS70508004000B2\nS30708004006AABB45\n"), "line 3: a record after the end record"},
        {"S-records: a bad checksum", FORMAT_SREC, text("S3090800400001020304A5\nS70508004000B2\n"),
         "line 1: checksum 0xa5, should be 0xa4"},
        {"S-records: a bad hex digit", FORMAT_SREC, text("S30908004000010203x4A4\nS70508004000B2\n"),
         "line 1: 'x' is not a hex digit"},
        {"S-records: a byte count that disagrees with the record", FORMAT_SREC,
         text("S30A0800400001020304A4\nS70508004000B2\n"), "line 1: the byte count says 10 bytes, the record holds 9"},
        {"S-records: the reserved S4", FORMAT_SREC, text("S4090800400001020304A4\nS70508004000B2\n"),
         "line 1: unknown record type S followed by '4'"},
        {"S-records: a count record that disagrees", FORMAT_SREC,
         text("S3090800400001020304A4\nS5030002FA\nS70508004000B2\n"),
         "line 2: the count record says 2 data records, the file holds 1 before it"},
        {"S-records: a record repeated", FORMAT_SREC,
         text("S3090800400001020304A4\nS3090800400001020304A4\nS70508004000B2\n"),
         "line 2: address 0x08004000 is also written by line 1"},
        {"S-records: data below the flash base", FORMAT_SREC, text("S30708000000AABB8B\nS70508004000B2\n"),
         "line 1: data at 0x08000000 lies below the flash base 0x08004000"},
        {"ELF: a 64-bit x86-64 program", FORMAT_ELF, elf({{1, FLASH, series(8, 0), 0}}, X86_64, 2),
         "not a 32-bit little-endian Arm ELF: it is a 64-bit little-endian x86-64 ELF"},
        {"ELF: a 32-bit x86 program", FORMAT_ELF, elf({{1, FLASH, series(8, 0), 0}}, X86),
         "not a 32-bit little-endian Arm ELF: it is a 32-bit little-endian x86 ELF"},
        {"ELF: a big-endian Arm program", FORMAT_ELF, elf({{1, FLASH, series(8, 0), 0}}, ARM, 1, 2),
         "not a 32-bit little-endian Arm ELF: it is a 32-bit big-endian Arm ELF"},
        {"ELF: no program headers", FORMAT_ELF, elf({}),
         "no loadable bytes: the ELF has no program headers (an object file, not a program?)"},
        {"ELF: no loadable bytes", FORMAT_ELF, elf({{4, 0, series(8, 0), 0}, {1, 0x20000000u, {}, 64}}),
         "no loadable bytes: no loadable segment holds bytes of the file"},
        {"ELF: two segments writing the same address", FORMAT_ELF,
         elf({{1, FLASH, series(16, 0), 0}, {1, FLASH + 8, series(16, 0), 0}}),
         "segment 1: address 0x08004008 is also written by segment 0"},
        {"ELF: a lowest address other than the flash base", FORMAT_ELF, elf({{1, FLASH + 0x400, series(8, 0), 0}}),
         "segment 0: the lowest address is 0x08004400, not the flash base 0x08004000"},
        {"ELF: cut short", FORMAT_ELF, cut,
         "cut short: 20 bytes, less than an ELF header"},
        {"ELF: no ELF header at all", FORMAT_ELF, text("PK\x03\x04 a zip file"), "not an ELF file (no ELF header)"},
        {"raw binary: empty", FORMAT_RAW, bytes(), "the image is empty"},
        {"HEX: a record longer than any (256 data bytes)", FORMAT_INTEL_HEX,
         text(L + hex_record(0x4000, 0, series(256, 0), 0) + END),
         "line 2: longer than any record (255 data bytes, 260 bytes in all, at most)"},
        // objcopy adds a 02 base and a 04 base together, other readers take the last one given.
        {"HEX: an extended linear address after an extended segment address", FORMAT_INTEL_HEX,
         text(":020000020000FC\n" + L + ":01400000AA15\n" + END),
         "line 2: an extended linear address record (type 04) after the extended segment address record of "
         "line 1: readers place such a file differently; use type 04 records alone"},
        {"HEX: an extended segment address after an extended linear address", FORMAT_INTEL_HEX,
         text(L + ":01400000AA15\n:020000020000FC\n:01400100BB03\n" + END),
         "line 3: an extended segment address record (type 02) after the extended linear address record of "
         "line 1: readers place such a file differently; use type 04 records alone"},
        {"HEX: a non-zero extended segment address, objcopy's 0x08008000 read as 0x08004000", FORMAT_INTEL_HEX,
         text(":020000020400F8\n" + L + ":01400000AA15\n" + END),
         "line 1: extended segment address 0x0400 (type 02) cannot reach the flash base 0x08004000: use extended "
         "linear address records (type 04)"},
        {"HEX: a byte-order mark before the first record", FORMAT_INTEL_HEX, text(BOM + L + ":01400000AA15\n" + END),
         "line 1: a UTF-8 byte-order mark before the first record: save the file without one"},
        {"S-records: a byte-order mark before the first record", FORMAT_SREC,
         text(BOM + "S3090800400001020304A4\nS70508004000B2\n"),
         "line 1: a UTF-8 byte-order mark before the first record: save the file without one"},
    };
    for (const auto &c : cases) {
        // A capacity of IMAGE_MAX_SPAN, so the output buffer never runs out before the fault the
        // case is about.
        parsed p = parse(c.format, c.content, FLASH, IMAGE_MAX_SPAN);
        EXPECT_EQ(p.result, -1) << c.name;
        EXPECT_EQ(p.reason, c.reason) << c.name;
        // On refusal the reported length must be 0, whatever was placed before the fault was
        // found.
        EXPECT_TRUE(p.image.empty()) << c.name;
    }

    // A segment whose bytes lie past the end of the file, and one with more file than memory.
    bytes outside = elf({{1, FLASH, series(8, 0), 0}});
    // Raises p_filesz of segment 0 (its header starts at 52, this field at +16) to 0x1000, 4096
    // bytes, far past the 8 bytes stored at offset 0x54.
    put32(outside, 52 + 16, 0x1000);
    EXPECT_EQ(parse(FORMAT_ELF, outside).reason, "segment 0: its 4096 bytes at file offset 0x54 lie outside the file");
    bytes bigger = elf({{1, FLASH, series(8, 0), 0}});
    // Lowers p_memsz of segment 0 (at +20) to 4, below its 8 file bytes.
    put32(bigger, 52 + 20, 4);
    EXPECT_EQ(parse(FORMAT_ELF, bigger).reason, "segment 0: 8 bytes in the file, more than its 4 bytes in memory");
}

// The flash size, not the buffer, must stop data past the end. The capacity is 2 MiB, above every
// flash size used, and the reason names the first byte past the end. With 512 KiB, 0x08004000 +
// 0x80000 = 0x08084000 is that first byte, so 0x08083FFF is accepted and 0x08084000 refused.
TEST(FirmwareFile, RefusesDataPastTheEndOfTheFlashNamingItsAddressAndSize)
{
    const uint32_t K = 1024;
    // Eight bytes placed at the flash base in each multi-record case, so the lowest-address rule
    // is met and only the far data can trip the limit.
    bytes vectors = series(8, 0x40);
    struct {
        const char *name;
        firmware_format format;
        bytes content;
        uint32_t flash_size;
        int result;
        const char *reason;
    } cases[] = {
        {"HEX: one byte at 0x08084000, the first past 512 KiB", FORMAT_INTEL_HEX,
         text(UPPER + hex_record(0x4000, 0, vectors) + ":020000040808EA\n" + hex_record(0x4000, 0, {0x01}) + HEX_END),
         512 * K, -1, "line 4: data at 0x08084000..0x08084000 lies past the end of the flash at 0x08084000 (512 KiB "
                      "from 0x08004000)"},
        {"HEX: one byte at 0x08083fff, the last of 512 KiB", FORMAT_INTEL_HEX,
         text(UPPER + hex_record(0x4000, 0, vectors) + ":020000040808EA\n" + hex_record(0x3FFF, 0, {0x01}) + HEX_END),
         512 * K, 0, ""},
        {"HEX: a record running over the end of a 1 MiB flash", FORMAT_INTEL_HEX,
         text(UPPER + hex_record(0x4000, 0, vectors) + ":020000040810E2\n" + hex_record(0x3FFE, 0, series(4, 0)) +
              HEX_END),
         1024 * K, -1, "line 4: data at 0x08103ffe..0x08104001 lies past the end of the flash at 0x08104000 (1 MiB "
                       "from 0x08004000)"},
        {"S-records: data past a 64 KiB flash", FORMAT_SREC,
         text("S3090800400001020304A4\nS30608014000AA06\nS70508004000B2\n"), 64 * K, -1,
         "line 2: data at 0x08014000..0x08014000 lies past the end of the flash at 0x08014000 (64 KiB from "
         "0x08004000)"},
        {"ELF: a segment past a 64 KiB flash", FORMAT_ELF,
         elf({{1, FLASH, vectors, 0}, {1, FLASH + 64 * K - 4, series(8, 0), 0}}), 64 * K, -1,
         "segment 1: data at 0x08013ffc..0x08014003 lies past the end of the flash at 0x08014000 (64 KiB from "
         "0x08004000)"},
        {"raw binary: one byte more than a 64 KiB flash", FORMAT_RAW, bytes(64 * K + 1, 0x5A), 64 * K, -1,
         "the image is 65537 bytes, more than the flash's 64 KiB from 0x08004000"},
        {"raw binary: the whole of a 64 KiB flash", FORMAT_RAW, bytes(64 * K, 0x5A), 64 * K, 0, ""},
    };
    for (const auto &c : cases) {
        // A flash size of 64 KiB puts the end at 0x08014000. The ELF segment at FLASH + 64 KiB - 4
        // therefore spans 0x08013FFC..0x08014003 and runs 4 bytes over.
        parsed p = parse(c.format, c.content, FLASH, 2 * 1024 * K, c.flash_size);
        EXPECT_EQ(p.result, c.result) << c.name;
        EXPECT_EQ(p.reason, c.reason) << c.name;
        // Accepted cases must also give a non-empty image, refused ones an empty image.
        EXPECT_EQ(p.image.empty(), c.result != 0) << c.name;
    }
}

// Accepted forms are decimal, 0x or 0X hexadecimal, and a K or M suffix in either case. As the
// cases show, "512", "1023", "17M" and "16385K" are refused while "1K" and "16M" are accepted.
// Spaces, fractions, signs, exponents, "KB" and overflowing numbers are refused.
TEST(FirmwareFile, ReadsAFlashSizeAsPeopleWriteIt)
{
    struct {
        const char *text;
        bool ok;
        uint32_t size;
    } cases[] = {
        {"512K", true, 0x80000},   {"512k", true, 0x80000},     {"0x80000", true, 0x80000}, {"524288", true, 0x80000},
        {"1M", true, 0x100000},    {"0X400", true, 1024},       {"1K", true, 1024},         {"16M", true, 16u << 20},
        {"", false, 0},            {"0", false, 0},             {"512", false, 0},          {"1023", false, 0},
        {"1.5M", false, 0},        {"-1K", false, 0},           {" 512K", false, 0},        {"512K ", false, 0},
        {"512KB", false, 0},       {"K", false, 0},             {"0x", false, 0},           {"17M", false, 0},
        {"16385K", false, 0},      {"4294967296K", false, 0},   {"99999999999999999999", false, 0},
        {"0x100000000", false, 0}, {"1e6", false, 0},           {"lots", false, 0},
    };
    for (const auto &c : cases) {
        // Starts at 7, so every refused case also proves the reader left the output untouched.
        uint32_t size = 7;
        EXPECT_EQ(parse_flash_size(c.text, &size), c.ok) << "'" << c.text << "'";
        EXPECT_EQ(size, c.ok ? c.size : 7u) << "'" << c.text << "'";
    }
}

TEST(FirmwareFile, RefusesARawImageOfMoreThanSixteenMebibytes)
{
    // One byte over IMAGE_MAX_SPAN. The expected reason gives 16777217 bytes, so IMAGE_MAX_SPAN is
    // 16777216, 16 MiB.
    bytes image(IMAGE_MAX_SPAN + 1, 0x5A);
    // Capacity and flash size are both IMAGE_MAX_SPAN, so the check refuses on the 16 MiB span
    // itself rather than on either of them.
    parsed p = parse(FORMAT_RAW, image, FLASH, IMAGE_MAX_SPAN);
    EXPECT_EQ(p.result, -1);
    EXPECT_EQ(p.reason, "the image is 16777217 bytes, more than 16 MiB");
}

TEST(FirmwareFile, ChoosesTheFormatByContentFirstAndByNameSecond)
{
    const std::string hex = ":020000040800F2\n:0440000001020304B2\n:00000001FF\n";
    const std::string srec = "S3090800400001020304A4\nS70508004000B2\n";
    bytes arm = elf({{1, FLASH, series(8, 0), 0}});
    // Starts with ':' like a HEX record but holds bytes no text record has, so only its name
    // decides its format.
    bytes colon_binary = {':', 0x00, 0x50, 0x20, 0x01, 0x41, 0x00, 0x08};
    // Binary bytes, then a newline and a whole valid HEX file. The case under .bin expects it to
    // be taken as raw, so record lines after binary bytes do not make it text.
    bytes bytes_with_record_line = {0x00, 0x50, 0x00, 0x20, 0x01, 0x42, 0x00, 0x08, '\n'};
    for (char c : hex)
        bytes_with_record_line.push_back((uint8_t)c);
    struct {
        const char *name;
        bytes content;
        int result;
        firmware_format format;
        const char *reason;
    } cases[] = {
        {"app.hex", text(hex), 0, FORMAT_INTEL_HEX, ""},
        {"firmware", text(hex), 0, FORMAT_INTEL_HEX, ""},
        {"app.s19", text(hex), 0, FORMAT_INTEL_HEX, ""},
        {"app.hex", text("\r\n" + srec), 0, FORMAT_SREC, ""},
        {"APP.S37", text(srec), 0, FORMAT_SREC, ""},
        {"app.axf", arm, 0, FORMAT_ELF, ""},
        {"app.out", arm, 0, FORMAT_ELF, ""},
        {"app.img", colon_binary, 0, FORMAT_RAW, ""},
        {"app.bin", colon_binary, 0, FORMAT_RAW, ""},
        {"app.HEX", colon_binary, 0, FORMAT_INTEL_HEX, ""},
        {"app.mot", colon_binary, 0, FORMAT_SREC, ""},
        {"app.elf", colon_binary, 0, FORMAT_ELF, ""},
        {"app.bin", text(hex), -1, FORMAT_RAW,
         "named .bin (raw binary), but the file is plainly Intel HEX text: give it the name of its format"},
        {"APP.BIN", text(srec), -1, FORMAT_RAW,
         "named .bin (raw binary), but the file is plainly S-record text: give it the name of its format"},
        {"app.bin", arm, -1, FORMAT_RAW,
         "named .bin (raw binary), but the file is plainly an ELF file: give it the name of its format"},
        // Text that reads as records is refused as .bin whatever its first line.
        {"app.bin", text(BOM + hex), -1, FORMAT_RAW,
         "named .bin (raw binary), but the file is plainly Intel HEX text: give it the name of its format"},
        {"app.bin", text("; app 1.2, built by make\r\n" + hex), -1, FORMAT_RAW,
         "named .bin (raw binary), but the file is plainly Intel HEX text: give it the name of its format"},
        {"app.bin", text("# S-records of app.elf\n" + srec), -1, FORMAT_RAW,
         "named .bin (raw binary), but the file is plainly S-record text: give it the name of its format"},
        {"app.bin", text(BOM + srec), -1, FORMAT_RAW,
         "named .bin (raw binary), but the file is plainly S-record text: give it the name of its format"},
        // Under another name such text is read as its format, which refuses the line that is no record.
        {"firmware", text("; app 1.2\n" + hex), 0, FORMAT_INTEL_HEX, ""},
        {"app.img", text(BOM + srec), 0, FORMAT_SREC, ""},
        // A binary is not text, whatever lines it holds.
        {"app.bin", bytes_with_record_line, 0, FORMAT_RAW, ""},
    };
    for (const auto &c : cases) {
        // Preset to ELF. The refused .bin cases expect FORMAT_RAW, so even on refusal the chooser
        // reports the format the name gave.
        firmware_format format = FORMAT_ELF;
        char reason[FIRMWARE_REASON_CAPACITY];
        int result = choose_firmware_format(c.name, c.content.data(), c.content.size(), &format, reason, sizeof reason);
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(format, c.format) << c.name;
        // On success the chooser must leave an empty reason.
        EXPECT_EQ(std::string(reason), c.reason) << c.name;
    }

    // A binary named .hex is read as HEX, and refused as such, never sent as it is.
    bytes image(64, 0);
    // Starts at 7 so that the expected 0 after refusal proves read_firmware wrote it.
    size_t length = 7;
    firmware_format format = FORMAT_RAW;
    char reason[FIRMWARE_REASON_CAPACITY];
    // read_firmware chooses the format and then parses. colon_binary named .hex is parsed as HEX
    // and refused at its first byte that is no hex digit, rather than being passed on as raw
    // bytes.
    EXPECT_EQ(read_firmware("app.hex", colon_binary.data(), colon_binary.size(), FLASH, IMAGE_MAX_SPAN, image.data(),
                            image.size(), &length, &format, reason, sizeof reason),
              -1);
    EXPECT_EQ(std::string(reason), "line 1: byte 0x00 is not a hex digit");
    EXPECT_EQ(length, 0u);
}

TEST(FirmwareFile, CutsItsReasonToTheBufferGiven)
{
    char reason[12];
    uint8_t image[16];
    size_t length = 99;
    const std::string hex = ":0100000000FE\n"; // checksum off by one
    // Base 0, and a flash size and capacity of 16 bytes, the size of `image`, so the only fault is
    // the checksum.
    EXPECT_EQ(parse_firmware(FORMAT_INTEL_HEX, (const uint8_t *)hex.data(), hex.size(), 0, sizeof image, image,
                             sizeof image, &length, reason, sizeof reason),
              -1);
    EXPECT_EQ(std::string(reason), "line 1: che");
    EXPECT_EQ(length, 0u);
}

} // namespace
