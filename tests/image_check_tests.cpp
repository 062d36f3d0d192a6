/*
 * Tests check_image, which judges an image by the first two little-endian words of its vector
 * table. It checks them against the load base and a fixed SRAM window, and explains any rejection
 * in a reason buffer whose size the caller chooses. image_with builds a 0x400-byte image filled
 * with 0xA5 and writes the stack and reset words at its start, cutting them short when the image
 * is under eight bytes.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "image_check.h"

namespace {

const uint32_t BASE = 0x08004000u;

std::vector<uint8_t> image_with(uint32_t stack, uint32_t reset, size_t length = 0x400)
{
    std::vector<uint8_t> bytes(length, 0xA5);
    uint32_t words[2] = {stack, reset};
    for (size_t w = 0; w < 2; w++)
        for (size_t b = 0; b < 4 && w * 4 + b < length; b++)
            bytes[w * 4 + b] = (uint8_t)(words[w] >> (8 * b));
    return bytes;
}

TEST(ImageCheck, AcceptsOnlyAnApplicationLinkedForTheFlashBase)
{
    struct {
        const char *name;
        std::vector<uint8_t> image;
        const char *reason; // empty: accepted
    } cases[] = {
        {"good", image_with(0x20005000, 0x08004201), ""},
        {"reset handler in the last byte", image_with(0x20005000, 0x080043FF), ""},
        {"stack at the top of the SRAM region", image_with(0x3FFFFFFC, 0x08004009), ""},
        {"linked at 0x08000000", image_with(0x20005000, 0x08000201),
         "reset vector 0x08000201 is outside the image at 0x08004000..0x080043ff: is it linked for 0x08004000?"},
        {"reset vector past the end", image_with(0x20005000, 0x08004401),
         "reset vector 0x08004401 is outside the image at 0x08004000..0x080043ff: is it linked for 0x08004000?"},
        {"stack pointer in flash", image_with(0x08004000, 0x08004201),
         "initial stack pointer 0x08004000 is outside SRAM 0x20000000..0x3fffffff: is this an application image?"},
        {"stack pointer above SRAM", image_with(0x40000000, 0x08004201),
         "initial stack pointer 0x40000000 is outside SRAM 0x20000000..0x3fffffff: is this an application image?"},
        {"unaligned stack pointer", image_with(0x20004FFE, 0x08004201),
         "initial stack pointer 0x20004ffe is not 4-byte aligned"},
        {"even reset vector", image_with(0x20005000, 0x08004200),
         "reset vector 0x08004200 is not a Thumb address (bit 0 clear)"},
        {"erased flash", image_with(0xFFFFFFFF, 0xFFFFFFFF),
         "initial stack pointer 0xffffffff is outside SRAM 0x20000000..0x3fffffff: is this an application image?"},
        {"empty", {}, "the image is empty"},
        {"shorter than the two words", image_with(0x20005000, 0x08004201, 7),
         "the image is 7 bytes long, too short for a vector table (8 bytes at least)"},
    };
    // With a base of 0x08004000 and 0x400 bytes, the image spans 0x08004000..0x080043ff, so
    // 0x080043ff with its Thumb bit set is the last reset vector accepted. The erased-flash case
    // shows the stack range is checked before stack alignment and before the reset vector.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        char reason[IMAGE_CHECK_REASON_CAPACITY];
        // Filling the buffer with 'x' first shows that the reason is written and terminated on
        // success too, as an empty string.
        memset(reason, 'x', sizeof reason);
        int result = check_image(c.image.data(), (int64_t)c.image.size(), BASE, reason, sizeof reason);
        EXPECT_EQ(result, c.reason[0] == '\0' ? 0 : -1);
        EXPECT_EQ(std::string(reason), c.reason);
    }
}

TEST(ImageCheck, ReasonIsCutToItsBufferAndNeverOverrun)
{
    std::vector<uint8_t> image = image_with(0x20005000, 0x08000201);
    char reason[24];
    memset(reason, 'x', sizeof reason);
    // A capacity of 16 keeps the first 15 characters plus the terminator, so reason[16] is left
    // untouched.
    EXPECT_EQ(check_image(image.data(), (int64_t)image.size(), BASE, reason, 16), -1);
    EXPECT_EQ(std::string(reason), "reset vector 0x");
    EXPECT_EQ(reason[16], 'x');
    // With no buffer and zero capacity, the rejection is still reported as -1.
    EXPECT_EQ(check_image(image.data(), (int64_t)image.size(), BASE, NULL, 0), -1);
}

} // namespace
