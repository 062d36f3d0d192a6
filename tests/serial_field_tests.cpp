/*
 * Tests the serial field in turn. parse_serial_format reads a format (u32le, u32be, u64le, or
 * ascii:N with an optional template) into a length, prefix, suffix and digit count. format_serial
 * writes a number as the field's bytes and text, and describe_serial reads the text back from the
 * bytes. field_of_serial_text takes a serial given as text. check_serial_field decides whether an
 * address in a firmware image may receive the field. Each test parses its format first, so every
 * later call gets a serial_format the parser took, and each refusal is checked by the start of its
 * reason.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "serial_field.h"

namespace {

// The image's load address in every placement row, so an address in an expected reason reads as
// BASE plus an offset: 0x8004400 is BASE + 0x400.
const uint32_t BASE = 0x08004000u;

TEST(SerialFormat, ReadsTheFormatsAndRefusesTheRestSayingWhy)
{
    // Text before and after the number becomes prefix and suffix, with %% read as one %, so
    // A%%-%u/B gives prefix A%- and suffix /B. digits is N from %0Nu, 0 for a bare %u, and the
    // field's length for ascii:N with no template. N may run from 1 to 64, and the prefix plus the
    // padded number must fit: SN%08u needs 10 characters, more than ascii:4 has.
    struct {
        const char *text;
        const char *refusal; // "": taken
        int32_t length;
        const char *prefix, *suffix;
        int32_t digits;
    } cases[] = {
        {"u32le", "", 4, "", "", 0},
        {"u32be", "", 4, "", "", 0},
        {"u64le", "", 8, "", "", 0},
        {"ascii:12", "", 12, "", "", 12},
        {"ascii:12:SN%08u", "", 12, "SN", "", 8},
        {"ascii:16:A%%-%u/B", "", 16, "A%-", "/B", 0},
        {"", "the serial format is u32le, u32be, u64le or ascii:N[:TEMPLATE]", 0, "", "", 0},
        {"u16le", "the serial format is u32le, u32be, u64le or ascii:N[:TEMPLATE]", 0, "", "", 0},
        {"ascii:", "the serial format is", 0, "", "", 0},
        {"ascii:0", "the serial format is", 0, "", "", 0},
        {"ascii:65", "the serial format is", 0, "", "", 0},
        {"ascii:12x", "the serial format is", 0, "", "", 0},
        {"ascii:4:SN%08u", "the template 'SN%08u' needs more than the field's 4 characters", 0, "", "", 0},
        {"ascii:12:SN", "the template 'SN' holds no %u for the number", 0, "", "", 0},
        {"ascii:12:%u-%u", "the template '%u-%u' holds more than one number", 0, "", "", 0},
        {"ascii:12:%8u", "the template '%8u' takes the number as %u or %0Nu", 0, "", "", 0},
        {"ascii:12:%x", "the template '%x' takes the number as %u or %0Nu", 0, "", "", 0},
        {"ascii:12:%00u", "the template '%00u' pads with zeros to no width", 0, "", "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        serial_format f;
        char reason[SERIAL_REASON_CAPACITY] = "";
        bool taken = parse_serial_format(c.text, &f, reason, sizeof reason);
        EXPECT_EQ(taken, c.refusal[0] == '\0') << reason;
        if (!taken) {
            // rfind(refusal, 0) returning 0 means the reason starts with the row's text, so a row
            // may give just the opening words, as the ascii: rows do.
            EXPECT_EQ(std::string(reason).rfind(c.refusal, 0), 0u) << reason;
            continue;
        }
        EXPECT_EQ(f.length, c.length);
        EXPECT_STREQ(f.prefix, c.prefix);
        EXPECT_STREQ(f.suffix, c.suffix);
        EXPECT_EQ(f.digits, c.digits);
    }
}

TEST(SerialFormat, WritesEachNumberAsItsFieldAndReadsItBack)
{
    // The ascii rows show the padding and the limit. 42 under SN%08u gives SN00000042 and two zero
    // bytes to fill 12, 1234567890 fills all 12 with no padding, and 12345678901 would need 13.
    // With no template, ascii:4 pads 7 to 0007 and cannot take 10000.
    struct {
        const char *format;
        uint64_t number;
        std::vector<uint8_t> field; // empty: does not fit
        const char *text;
    } cases[] = {
        {"u32le", 1000, {0xe8, 0x03, 0x00, 0x00}, "1000"},
        {"u32be", 1000, {0x00, 0x00, 0x03, 0xe8}, "1000"},
        {"u32le", 0xFFFFFFFFull, {0xff, 0xff, 0xff, 0xff}, "4294967295"},
        {"u32le", 0x100000000ull, {}, ""},
        {"u64le", 0x0102030405060708ull, {8, 7, 6, 5, 4, 3, 2, 1}, "72623859790382856"},
        {"ascii:12:SN%08u", 42, {'S', 'N', '0', '0', '0', '0', '0', '0', '4', '2', 0, 0}, "SN00000042"},
        {"ascii:12:SN%08u", 1234567890, {'S', 'N', '1', '2', '3', '4', '5', '6', '7', '8', '9', '0'}, "SN1234567890"},
        {"ascii:12:SN%08u", 12345678901ull, {}, ""},
        {"ascii:4", 7, {'0', '0', '0', '7'}, "0007"},
        {"ascii:4", 10000, {}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.format) + " " + std::to_string(c.number));
        serial_format f;
        char reason[SERIAL_REASON_CAPACITY];
        ASSERT_TRUE(parse_serial_format(c.format, &f, reason, sizeof reason)) << reason;
        uint8_t field[SERIAL_FIELD_MAX];
        char text[SERIAL_TEXT_MAX + 1] = "";
        bool fits = format_serial(&f, c.number, field, text, sizeof text);
        EXPECT_EQ(fits, !c.field.empty());
        // fits must also equal number <= serial_format_max, so 10000 under ascii:4 and 0x100000000
        // under u32le must both lie above that maximum, and every fitting number must lie at or
        // below it.
        EXPECT_EQ(fits, c.number <= serial_format_max(&f));
        if (!fits)
            continue;
        // Only the first f.length bytes are compared, since the buffer is sized for the largest
        // format.
        EXPECT_EQ(std::vector<uint8_t>(field, field + f.length), c.field);
        EXPECT_STREQ(text, c.text);
        char back[SERIAL_TEXT_MAX * 4 + 1];
        describe_serial(&f, field, back, sizeof back);
        EXPECT_STREQ(back, c.text);
    }
}

TEST(SerialFormat, TakesASerialGivenAsTextOnlyWhenItFits)
{
    // Per the rows, integer formats take plain decimal text only, with no sign, no letters and not
    // empty, up to 4294967295 for 32 bits. ascii:6 takes the text as it is, padding it with zeros
    // to six bytes, and refuses it when empty, longer than six or holding a tab.
    struct {
        const char *format, *text;
        std::vector<uint8_t> field; // empty: refused
    } cases[] = {
        {"u32le", "1000", {0xe8, 0x03, 0x00, 0x00}},
        {"u32be", "4294967295", {0xff, 0xff, 0xff, 0xff}},
        {"u32le", "4294967296", {}},
        {"u32le", "-1", {}},
        {"u32le", "12a", {}},
        {"u32le", "", {}},
        {"ascii:6", "SN-1", {'S', 'N', '-', '1', 0, 0}},
        {"ascii:6", "SN-123", {'S', 'N', '-', '1', '2', '3'}},
        {"ascii:6", "SN-1234", {}},
        {"ascii:6", "", {}},
        {"ascii:6", "SN\t1", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.format) + " '" + c.text + "'");
        serial_format f;
        char reason[SERIAL_REASON_CAPACITY] = "";
        ASSERT_TRUE(parse_serial_format(c.format, &f, reason, sizeof reason)) << reason;
        uint8_t field[SERIAL_FIELD_MAX];
        bool taken = field_of_serial_text(&f, c.text, field, reason, sizeof reason);
        EXPECT_EQ(taken, !c.field.empty()) << reason;
        if (taken)
            EXPECT_EQ(std::vector<uint8_t>(field, field + f.length), c.field);
    }
}

// 2 KiB: a vector table of 16 system words and 32 interrupt vectors into the image, code, and
// fields: erased at 0x400, zeros at 0x500, code at 0x600, a fixed pattern at 0x700.
std::vector<uint8_t> image_with_fields()
{
    // 0xA5 fill leaves every unset byte neither erased nor zero, which the code row at 0x600
    // relies on to be refused.
    std::vector<uint8_t> image(2048, 0xA5);
    auto put32 = [&](size_t at, uint32_t w) {
        for (int b = 0; b < 4; b++)
            image[at + b] = (uint8_t)(w >> (8 * b));
    };
    put32(0, 0x20005000u);
    // 48 words of 4 bytes end the table at offset 0xBF, the bound the refusals quote as 0x80040bf.
    // Words 1 to 47 hold odd addresses from BASE + 0x203 upward, except words 7 and 8.
    for (size_t i = 1; i < 48; i++)
        put32(4 * i, (i == 7 || i == 8) ? 0 : BASE + 0x201u + 2 * (uint32_t)i); // two reserved, 0
    memset(&image[0x400], 0xFF, 16);
    memset(&image[0x500], 0x00, 16);
    // The 12-character pattern matches the length of ascii:12, the format the row using it checks.
    memcpy(&image[0x700], "SN??????????", 12);
    return image;
}

TEST(SerialField, TakesOnlyAPlaceholderPastTheVectorTableInsideTheImage)
{
    const uint8_t pattern[] = {'S', 'N', '?', '?', '?', '?', '?', '?', '?', '?', '?', '?'};
    // Per the rows, integer fields must sit at a multiple of their size: 0x402 fails for u32le,
    // and 0x504 fails for u64le though it is a multiple of 4. Text fields have no such rule, so
    // 0x401 is taken. The field must lie wholly inside the image and past the vector table, so
    // 0x7FE + 4 runs past 0x800. The bytes must be all 0xFF, all 0x00 or the given placeholder;
    // with a placeholder passed, erased bytes are refused and the reason names the option.
    struct {
        const char *name, *format;
        uint32_t address;
        const uint8_t *placeholder;
        const char *refusal; // "": taken
    } cases[] = {
        {"erased", "u32le", BASE + 0x400, nullptr, ""},
        {"zeros", "u64le", BASE + 0x500, nullptr, ""},
        {"text over erased bytes", "ascii:12:SN%08u", BASE + 0x401, nullptr, ""},
        {"its own placeholder", "ascii:12:SN%08u", BASE + 0x700, pattern, ""},
        {"before the image", "u32le", BASE - 4, nullptr,
         "the serial field at 0x8003ffc (4 bytes) lies outside the image (0x8004000 to 0x80047ff)"},
        {"across its end", "u32le", BASE + 0x7FE, nullptr, "the serial field at 0x80047fe (4 bytes) lies outside"},
        {"misaligned", "u32le", BASE + 0x402, nullptr,
         "the serial field at 0x8004402 is not aligned for its 4-byte integer: give an address that is a multiple of 4"},
        {"misaligned u64", "u64le", BASE + 0x504, nullptr, "the serial field at 0x8004504 is not aligned"},
        {"the reset vector", "u32le", BASE + 4, nullptr,
         "the serial field at 0x8004004 lies inside the vector table (0x8004000 to 0x80040bf)"},
        // An interrupt vector erased to make room for the field: vectors go on after it.
        {"an erased vector among the others", "u32le", BASE + 0x60, nullptr,
         "the serial field at 0x8004060 lies inside the vector table (0x8004000 to 0x80040bf)"},
        {"code", "u32le", BASE + 0x600, nullptr,
         "the serial field at 0x8004600 holds a5 a5 a5 a5 in the image, not a placeholder (all 0xff or all 0x00)"},
        {"erased, with another placeholder given", "u32le", BASE + 0x400, pattern,
         "the serial field at 0x8004400 holds ff ff ff ff in the image, not a placeholder (all 0xff or all 0x00, or "
         "--serial-placeholder)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> image = image_with_fields();
        // Only the row at BASE + 0x60 erases its word, in the fresh image each row builds, so
        // every other row sees the vector there.
        if (c.address == BASE + 0x60)
            memset(&image[0x60], 0xFF, 4);
        serial_format f;
        char reason[SERIAL_REASON_CAPACITY] = "";
        ASSERT_TRUE(parse_serial_format(c.format, &f, reason, sizeof reason)) << reason;
        // A result of 0 takes the address and -1 refuses it, the reason then quoting the address,
        // the image's span or the bytes found in hex.
        int r = check_serial_field(image.data(), (int32_t)image.size(), BASE, c.address, &f, c.placeholder, reason,
                                   sizeof reason);
        EXPECT_EQ(r, c.refusal[0] == '\0' ? 0 : -1) << reason;
        if (r != 0)
            EXPECT_EQ(std::string(reason).rfind(c.refusal, 0), 0u) << reason;
    }
}

} // namespace
