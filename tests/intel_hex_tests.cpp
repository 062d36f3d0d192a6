// The Intel HEX reader on well-formed files: where the bytes land. Malformed files are refused
// by the installed command in tests/cli/cli_tests.py (a table of them, each naming its line),
// and the fuzz target runs the reader over arbitrary text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "intel_hex.h"

namespace {

typedef std::vector<uint8_t> bytes;

struct parsed {
    int result;
    bytes image;
    std::string reason;
};

parsed parse(const std::string &text, uint32_t base, size_t capacity = 0x10000)
{
    parsed p;
    bytes image(capacity, 0xEE); // not zero: the reader must zero the gaps itself
    size_t length = 0;
    char reason[HEX_REASON_CAPACITY];
    p.result = parse_intel_hex((const uint8_t *)text.data(), text.size(), base, image.data(), image.size(), &length,
                               reason, sizeof reason);
    p.image.assign(image.begin(), image.begin() + (long)length);
    p.reason = reason;
    return p;
}

TEST(IntelHex, PlacesEveryRecordFromTheBaseAndZeroFillsTheGaps)
{
    const uint32_t FLASH = 0x08004000u;
    struct {
        const char *name;
        uint32_t base;
        std::string text;
        bytes image;
    } cases[] = {
        {"linear address, two records", FLASH,
         ":020000040800F2\n:0440000001020304B2\n:02400400AABB55\n:00000001FF\n",
         {0x01, 0x02, 0x03, 0x04, 0xAA, 0xBB}},
        {"a gap between records reads as zeros", FLASH,
         ":020000040800F2\n:0240000011119C\n:02400400222276\n:00000001FF\n",
         {0x11, 0x11, 0x00, 0x00, 0x22, 0x22}},
        {"records out of order", FLASH,
         ":020000040800F2\n:02400400222276\n:0240000011119C\n:00000001FF\n",
         {0x11, 0x11, 0x00, 0x00, 0x22, 0x22}},
        {"CR LF, blank lines, lower case, start address records", FLASH,
         ":020000040800f2\r\n\r\n:0400000508004201ac\r\n:0440000001020304b2\r\n:00000001ff\r\n\r\n",
         {0x01, 0x02, 0x03, 0x04}},
        {"segment addresses", 0x10000u,
         ":020000021000EC\n:02000000A1A2BB\n:020000021001EB\n:02000200B1B299\n:00000001FF\n",
         {0xA1, 0xA2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xB1, 0xB2}},
        {"no line end after the end-of-file record", FLASH, ":020000040800F2\n:01400000AA15\n:00000001FF",
         {0xAA}},
    };
    for (const auto &c : cases) {
        parsed p = parse(c.text, c.base);
        EXPECT_EQ(p.result, 0) << c.name << ": " << p.reason;
        EXPECT_EQ(p.image, c.image) << c.name;
    }
}

TEST(IntelHex, CutsItsReasonToTheBufferGiven)
{
    char reason[12];
    uint8_t image[16];
    size_t length = 99;
    const std::string text = ":0100000000FE\n"; // checksum off by one
    EXPECT_EQ(parse_intel_hex((const uint8_t *)text.data(), text.size(), 0, image, sizeof image, &length, reason,
                              sizeof reason),
              -1);
    EXPECT_EQ(std::string(reason), "line 1: che");
    EXPECT_EQ(length, 0u);
}

} // namespace
