/*
 * Tests the frame codec against fixed byte sequences: the CRC-16 helper, the frame builders that
 * write into an updater's buffer, and the reply check that reads the same buffer. The fixture sets
 * up an updater over a buffer of FRAME_CAPACITY bytes. Builders fill that buffer, and receive()
 * fakes a reply by copying bytes into it and setting frame_length, the two things reply_is_valid
 * reads.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "frame_codec.h"
#include "updater.h"

namespace {

struct codec_fixture : ::testing::Test {
    uint8_t buffer[FRAME_CAPACITY] = {};
    updater u = {};
    void SetUp() override { updater_init(&u, buffer, FRAME_CAPACITY, NULL, 0); }
    std::vector<uint8_t> frame() const { return std::vector<uint8_t>(buffer, buffer + u.frame_length); }
    void receive(const std::vector<uint8_t> &bytes)
    {
        // The copy is skipped for an empty reply, so only frame_length changes, to 0.
        if (!bytes.empty())
            memcpy(buffer, bytes.data(), bytes.size());
        u.frame_length = (int32_t)bytes.size();
    }
};

TEST(Crc16, MatchesModbusCheckValueAndEmptyInput)
{
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(crc16(digits, 9), 0x4B37);
    // Zero and negative lengths read no bytes and give back the initial value 0xFFFF.
    EXPECT_EQ(crc16(digits, 0), 0xFFFF);
    EXPECT_EQ(crc16(digits, -5), 0xFFFF);
}

TEST_F(codec_fixture, BuildsTheRequestFramesByteForByte)
{
    build_query_frame(&u, FLASH_BASE, PROBE_LENGTH);
    EXPECT_EQ(frame(), (std::vector<uint8_t>{0x04, 0x2B, 0xF6, 0x08, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00,
                                             0x04, 0x42, 0x5A}));
    // This frame differs from the probe only in the four length bytes and the two checksum bytes.
    // It carries 0x1C400 as 00 01 C4 00, most significant byte first.
    build_query_frame(&u, FLASH_BASE, 0x1C400);
    EXPECT_EQ(frame(), (std::vector<uint8_t>{0x04, 0x2B, 0xF6, 0x08, 0x00, 0x40, 0x00, 0x00, 0x01, 0xC4,
                                             0x00, 0x40, 0x99}));
    build_reset_frame(&u);
    EXPECT_EQ(frame(), (std::vector<uint8_t>{0x04, 0x2B, 0xF7, 0x6F, 0x77}));
}

TEST_F(codec_fixture, BlockFrameCarriesAddressLengthDataAndChecksum)
{
    uint8_t data[BLOCK_SIZE];
    for (int i = 0; i < BLOCK_SIZE; i++)
        data[i] = (uint8_t)(i * 7);
    build_block_frame(&u, 0x08020000, data, BLOCK_SIZE);
    // 1035 is 9 header bytes, 1024 data bytes and 2 checksum bytes. The 3-byte block below gives 9
    // + 3 + 2 = 14.
    ASSERT_EQ(u.frame_length, 1035);
    EXPECT_EQ(frame()[2], MEI_WRITE_BLOCK);
    // Bytes 3 to 8 hold the address and then a two-byte length, each most significant byte first.
    EXPECT_EQ(std::vector<uint8_t>(buffer + 3, buffer + 9),
              (std::vector<uint8_t>{0x08, 0x02, 0x00, 0x00, 0x04, 0x00}));
    EXPECT_EQ(memcmp(buffer + 9, data, BLOCK_SIZE), 0);
    EXPECT_TRUE(reply_is_valid(&u)); // the checksum covers the whole frame, low byte first

    build_block_frame(&u, FLASH_BASE, data, 3);
    EXPECT_EQ(u.frame_length, 14);
    EXPECT_EQ(buffer[7], 0x00);
    EXPECT_EQ(buffer[8], 0x03);
}

TEST_F(codec_fixture, RefusesABlockThatDoesNotFitTheBuffer)
{
    static uint8_t data[2 * BLOCK_SIZE];
    build_block_frame(&u, FLASH_BASE, data, BLOCK_SIZE + 1);
    EXPECT_EQ(u.frame_length, 0);
    u.frame_capacity = 100; // a smaller buffer is respected too
    // 90 data bytes need 9 + 90 + 2 = 101 bytes, one more than the capacity of 100, so nothing is
    // built and the length stays 0.
    build_block_frame(&u, FLASH_BASE, data, 90);
    EXPECT_EQ(u.frame_length, 0);
}

TEST_F(codec_fixture, ReplyValidityLooksOnlyAtLengthAndChecksum)
{
    uint16_t two = crc16((const uint8_t *)"\x11\x22", 2);
    struct {
        const char *name;
        std::vector<uint8_t> bytes;
        bool valid;
    } cases[] = {
        {"three bytes", {0x01, 0x80, 0x7E}, false},
        {"three bytes ending in the crc of the first", {0x00, 0xBF, 0x40}, false},
        {"four bytes with the crc of two", {0x11, 0x22, (uint8_t)two, (uint8_t)(two >> 8)}, true},
        {"checksum high byte first", {0x11, 0x22, (uint8_t)(two >> 8), (uint8_t)two}, false},
        {"reset acknowledgement", {0x04, 0x2B, 0xF7, 0x6F, 0x77}, true},
        {"echo of the probe", {0x04, 0x2B, 0xF6, 0x08, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x04, 0x42, 0x5A}, true},
        {"one bit flipped", {0x04, 0x2B, 0xF6, 0x08, 0x00, 0x40, 0x00, 0x00, 0x00, 0x01, 0x04, 0x42, 0x5A}, false},
        {"empty", {}, false},
    };
    // A three-byte frame fails even when its last two bytes are the checksum of its first byte. A
    // correct checksum stored high byte first also fails. So the minimum length and the byte order
    // both decide the result.
    for (const auto &c : cases) {
        receive(c.bytes);
        EXPECT_EQ(reply_is_valid(&u), c.valid) << c.name;
    }
    // A length beyond the buffer is never trusted.
    u.frame_length = FRAME_CAPACITY + 1;
    EXPECT_FALSE(reply_is_valid(&u));
}

// The reply rule: the tool examines nothing in a reply but its length and checksum, so a frame
// of another unit, function and MEI type is a reply like any other.
TEST_F(codec_fixture, ReplyRuleIgnoresUnitFunctionAndMeiType)
{
    std::vector<uint8_t> other = {0x07, 0x10, 0x01, 0x02};
    uint16_t crc = crc16(other.data(), 4);
    // The checksum is appended low byte first, the order reply_is_valid expects.
    other.push_back((uint8_t)crc);
    other.push_back((uint8_t)(crc >> 8));
    receive(other);
    EXPECT_TRUE(reply_is_valid(&u));
}

} // namespace
