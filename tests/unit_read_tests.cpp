// Reading a unit through its CRC query, in virtual time against the device model: the bytes
// read, the blocks a check names, what the unit was sent (queries only), and the end of a read
// that the unit does not answer.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "frame_codec.h"
#include "unit_read.h"
#include "updater.h"
#include "virtual_host.h"
#include "virtual_line.h"

namespace {

const uint64_t MS = 1000;

// Every one of the 65,536 two-byte values comes back from its CRC, from the start and continued
// from two bytes known (the 4-byte fallback): catches a wrong inverse shift or state.
TEST(CrcInverse, GivesBackEveryTwoByteValue)
{
    const uint8_t known[2] = {0x5A, 0xC3};
    for (uint32_t w = 0; w <= 0xFFFF; w++) {
        uint8_t four[4] = {known[0], known[1], (uint8_t)w, (uint8_t)(w >> 8)};
        uint8_t back[2] = {0, 0};
        bytes_of_crc(0xFFFF, crc16(four + 2, 2), back);
        ASSERT_EQ(back[0] | back[1] << 8, (int)w);
        bytes_of_crc(crc16(known, 2), crc16(four, 4), back);
        ASSERT_EQ(back[0] | back[1] << 8, (int)w);
    }
}

std::vector<uint8_t> pattern(size_t length)
{
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; i++)
        bytes[i] = (uint8_t)(i * 37 + 11);
    return bytes;
}

struct read_run : ::testing::Test {
    std::unique_ptr<virtual_line> line{new virtual_line};
    virtual_host host;
    updater u = {};
    uint8_t frame[FRAME_CAPACITY] = {};
    std::unique_ptr<unit_read> reading{new unit_read};
    std::vector<uint8_t> flash = pattern(8 * BLOCK_SIZE);
    std::vector<uint8_t> image = flash;
    std::string trace_text;

    void SetUp() override { ::testing::internal::CaptureStdout(); }
    void TearDown() override { finish(); }
    void finish()
    {
        fflush(stdout);
        std::string captured = ::testing::internal::GetCapturedStdout();
        trace_text += captured;
        if (HasFailure())
            fprintf(stderr, "%s", captured.substr(captured.size() > 4000 ? captured.size() - 4000 : 0).c_str());
    }
    void start(device_faults faults)
    {
        faults.flash_contents = flash.data();
        faults.flash_contents_length = (uint32_t)flash.size();
        line_init(line.get(), &faults, 0);
        attach_virtual_host(&host, line.get(), 0);
        start_virtual_update(&u, frame, image.data(), (int32_t)image.size());
    }
    // Polls as the window's timer does, until the read ends or `limit_ms` of virtual time pass.
    bool run(uint64_t limit_ms)
    {
        uint64_t limit = line->now_us + limit_ms * MS;
        while (u.state != STATE_READ_DONE && u.state != STATE_NO_ANSWER && line->now_us < limit) {
            poll_updater(&u);
            line_advance_to(line.get(), line->now_us + 10 * MS);
        }
        finish();
        ::testing::internal::CaptureStdout();
        return u.state == STATE_READ_DONE || u.state == STATE_NO_ANSWER;
    }
    std::vector<uint8_t> bytes_read() const { return std::vector<uint8_t>(reading->bytes, reading->bytes + reading->length); }
    // The unit was sent nothing but queries: no block, no reset.
    void expect_nothing_written() const
    {
        EXPECT_EQ(line->device.stats.blocks, 0u);
        EXPECT_EQ(line->device.stats.resets, 0u);
        EXPECT_EQ(trace_text.find("PROG"), std::string::npos);
    }
};

struct read_case {
    const char *name;
    uint32_t offset; // from the flash base
    int32_t length;
};

// Even, odd (the last byte by the range ending on it) and single-byte reads: catches a pair
// misplaced or a byte written past the length.
TEST_F(read_run, ReadsFlashBytesExactly)
{
    const read_case cases[] = {{"even", 0x10, 64}, {"odd", 0x201, 37}, {"one byte", 0x7FF, 1}, {"three", 3, 3}};
    for (const read_case &c : cases) {
        SCOPED_TRACE(c.name);
        device_faults faults;
        device_default_faults(&faults);
        start(faults);
        start_read(&u, reading.get(), FLASH_BASE + c.offset, c.length);
        ASSERT_TRUE(run(10000));
        ASSERT_EQ(u.state, STATE_READ_DONE);
        EXPECT_EQ(bytes_read(), std::vector<uint8_t>(flash.begin() + c.offset, flash.begin() + c.offset + c.length));
        expect_nothing_written();
    }
}

// The unit's ID, where the device keeps it outside the flash: catches a read bound to the flash.
TEST_F(read_run, ReadsTheUnitId)
{
    device_faults faults;
    device_default_faults(&faults);
    faults.seed = 7;
    start(faults);
    start_read(&u, reading.get(), DEVICE_UNIT_ID_ADDRESS, DEVICE_UNIT_ID_LENGTH);
    ASSERT_TRUE(run(10000));
    ASSERT_EQ(u.state, STATE_READ_DONE);
    uint8_t id[DEVICE_UNIT_ID_LENGTH];
    device_unit_id(7, 1, id);
    EXPECT_EQ(bytes_read(), std::vector<uint8_t>(id, id + DEVICE_UNIT_ID_LENGTH));
}

// Answers lost and corrupted: each range is asked again until answered, and the bytes are
// still exact (a wrong CRC taken would give wrong bytes silently).
TEST_F(read_run, ResendsLostQueriesAndStillReadsExactly)
{
    device_faults faults;
    device_default_faults(&faults);
    faults.seed = 3;
    faults.drop_rate = 0.25;
    faults.corrupt_rate = 0.1;
    start(faults);
    start_read(&u, reading.get(), FLASH_BASE + 0x100, 128);
    ASSERT_TRUE(run(60000));
    ASSERT_EQ(u.state, STATE_READ_DONE);
    EXPECT_EQ(bytes_read(), std::vector<uint8_t>(flash.begin() + 0x100, flash.begin() + 0x180));
    EXPECT_NE(trace_text.find("no answer"), std::string::npos);
    EXPECT_GT(line->device.stats.replies_dropped, 0u);
}

// On a line that loses most answers a 2-byte range goes unanswered through all its tries: the
// read goes on with 4-byte ranges behind the two bytes before, and its bytes are still exact.
// Catches a wide range whose known bytes are taken from the wrong place or left out of the state.
TEST_F(read_run, GoesOnWithWideRangesWhenTwoByteRangesGoUnanswered)
{
    device_faults faults;
    device_default_faults(&faults);
    faults.seed = 5;
    faults.drop_rate = 0.5;
    start(faults);
    start_read(&u, reading.get(), FLASH_BASE + 0x40, 63);
    ASSERT_TRUE(run(600000));
    ASSERT_EQ(u.state, STATE_READ_DONE) << trace_text.substr(trace_text.size() > 3000 ? trace_text.size() - 3000 : 0);
    EXPECT_TRUE(reading->wide);
    EXPECT_NE(trace_text.find(", LEN 0x4 - "), std::string::npos);
    EXPECT_EQ(bytes_read(), std::vector<uint8_t>(flash.begin() + 0x40, flash.begin() + 0x40 + 63));
}

// A unit that answers its probe but not at the address: the read ends, bounded, after the
// range's tries; with no ID the ID's address is such a place.
TEST_F(read_run, EndsWhenTheUnitDoesNotAnswerThere)
{
    device_faults faults;
    device_default_faults(&faults);
    faults.no_unit_id = true;
    start(faults);
    start_read(&u, reading.get(), DEVICE_UNIT_ID_ADDRESS, DEVICE_UNIT_ID_LENGTH);
    ASSERT_TRUE(run(5000));
    EXPECT_EQ(u.state, STATE_NO_ANSWER);
    EXPECT_NE(trace_text.find("No answer for 0x2 bytes at 0x1fff7a10"), std::string::npos);
    EXPECT_LE(line->now_us, (uint64_t)(QUERY_TRIES + 2) * (QUERY_REPEAT_MS + 120) * MS);
    expect_nothing_written();
}

// The check names exactly the blocks that differ, and the whole image's CRC; blank flash is
// told as blank.
TEST_F(read_run, CheckNamesTheBlocksThatDiffer)
{
    struct {
        const char *name;
        std::vector<int> changed; // blocks of the flash changed from the image
        bool blank;
    } cases[] = {{"same", {}, false}, {"two blocks", {2, 5}, false}, {"blank", {}, true}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        flash = image;
        for (int k : c.changed)
            flash[(size_t)k * BLOCK_SIZE + 17] ^= 0x40;
        if (c.blank)
            flash.assign(image.size(), 0xFF);
        device_faults faults;
        device_default_faults(&faults);
        start(faults);
        start_check(&u, reading.get());
        ASSERT_TRUE(run(10000));
        ASSERT_EQ(u.state, STATE_READ_DONE);
        int32_t blocks = (int32_t)(image.size() / BLOCK_SIZE);
        EXPECT_EQ(reading->blocks, blocks);
        std::vector<int> differing;
        for (int32_t k = 0; k < blocks; k++)
            if (block_differs(reading.get(), k))
                differing.push_back(k);
        std::vector<int> expected = c.changed;
        if (c.blank)
            expected = {0, 1, 2, 3, 4, 5, 6, 7};
        EXPECT_EQ(differing, expected);
        EXPECT_EQ(reading->blank, c.blank ? blocks : 0);
        EXPECT_EQ(reading->unit_crc, (int32_t)crc16(flash.data(), (int32_t)flash.size()));
        expect_nothing_written();
    }
}

} // namespace
