// Whole updates of the device model over the virtual line, in virtual time: what the operator
// sees (status texts), what the trace says, and what ends up in the device's flash.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "frame_codec.h"
#include "image_fill.h"
#include "report.h"
#include "unit_read.h"
#include "updater.h"
#include "virtual_host.h"
#include "virtual_line.h"

namespace {

const uint64_t MS = 1000;

std::vector<uint8_t> zero_filled(const std::vector<uint8_t> &raw)
{
    int32_t size = 0;
    uint8_t *image = fill_image(raw.data(), (int64_t)raw.size(), &size);
    std::vector<uint8_t> filled(image, image + size);
    free(image);
    return filled;
}

std::vector<uint8_t> default_image()
{
    std::vector<uint8_t> raw;
    FILE *f = fopen(FIRMWARE_PATH, "rb");
    if (f != NULL) {
        uint8_t chunk[4096];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
            raw.insert(raw.end(), chunk, chunk + n);
        fclose(f);
    }
    return zero_filled(raw);
}

std::vector<uint8_t> small_image(size_t length)
{
    std::vector<uint8_t> raw(length);
    for (size_t i = 0; i < length; i++)
        raw[i] = (uint8_t)(i * 31 + 7);
    return zero_filled(raw);
}

std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0, end;
    while ((end = text.find('\n', start)) != std::string::npos) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (start < text.size())
        lines.push_back(text.substr(start));
    return lines;
}

std::string format(const char *fmt, unsigned a, unsigned b = 0, unsigned c = 0)
{
    char text[128];
    snprintf(text, sizeof text, fmt, a, b, c);
    return text;
}

// One update as the window runs it: the handler has opened the port and set STATE_START, and
// the timer polls 10 ms after each poll has finished.
struct update_run : ::testing::Test {
    std::unique_ptr<virtual_line> line{new virtual_line};
    virtual_host host;
    updater u = {};
    uint8_t frame[FRAME_CAPACITY] = {};
    std::vector<uint8_t> image;
    std::string trace_text;
    bool capturing = false;
    bool command_line = false;

    void start(const device_faults &faults, std::vector<uint8_t> filled, uint32_t tick_base = 0)
    {
        image = std::move(filled);
        line_init(line.get(), &faults, 0);
        attach_virtual_host(&host, line.get(), tick_base);
        start_virtual_update(&u, frame, image.data(), (int32_t)image.size());
        command_line = false;
        ::testing::internal::CaptureStdout();
        capturing = true;
    }
    void TearDown() override { finish(); }
    void finish()
    {
        if (capturing) {
            fflush(stdout);
            std::string captured = ::testing::internal::GetCapturedStdout();
            capturing = false;
            trace_text += captured;
            // Failure messages went to the captured stdout too: show them, with the trace.
            if (HasFailure())
                fprintf(stderr, "%s", captured.substr(captured.size() > 6000 ? captured.size() - 6000 : 0).c_str());
        }
    }
    // One update as the command line runs it: its port reads by the frame rule, and it polls
    // back to back (a poll that returned at once is followed by 1 ms of sleep).
    void start_command_line(const device_faults &faults, std::vector<uint8_t> filled)
    {
        start(faults, std::move(filled));
        host.reads_by_frame = true;
        u.reads_by_frame = true;
        command_line = true;
    }
    void poll()
    {
        uint64_t before = line->now_us;
        poll_updater(&u);
        if (!command_line)
            line_advance_to(line.get(), line->now_us + 10 * MS);
        else if (line->now_us - before < MS)
            line_advance_to(line.get(), line->now_us + MS);
    }
    bool finished() const { return u.state == STATE_DONE || u.state == STATE_FAILED; }
    // Polls until `done` holds or `limit_ms` of virtual time have passed since now.
    template <typename Done> bool poll_until(Done done, uint64_t limit_ms)
    {
        uint64_t limit = line->now_us + limit_ms * MS;
        while (!done() && line->now_us < limit)
            poll();
        return done();
    }
    bool run_to_end(uint64_t limit_ms = 600000)
    {
        return poll_until([this] { return finished(); }, limit_ms);
    }
    // A bench's line of units, which the updater tells apart by their flash: a fresh trace.
    void start_telling_units_apart(const device_faults &faults, std::vector<uint8_t> filled)
    {
        trace_text.clear();
        start(faults, std::move(filled));
        u.confirm_unit = true;
    }
    // Until the update ends, or finds another unit in the fixture.
    bool run_to_unit_end(uint64_t limit_ms)
    {
        return poll_until([this] { return finished() || u.state == STATE_OTHER_UNIT; }, limit_ms);
    }
    bool flash_holds_image() const
    {
        return memcmp(line->device.flash, image.data(), image.size()) == 0;
    }
    // A frame arriving at the tool `after_ms` from now, as if from the device.
    void arrive_at_tool(const std::vector<uint8_t> &bytes, uint64_t after_ms)
    {
        line_queue &q = line->to_tool;
        uint64_t at = line->now_us + after_ms * MS;
        for (size_t i = 0; i < bytes.size(); i++) {
            ASSERT_LT(q.count, LINE_QUEUE_CAPACITY);
            line_byte &b = q.bytes[(q.head + q.count) % LINE_QUEUE_CAPACITY];
            b.at_us = at + i * line_byte_us(line.get());
            b.value = bytes[i];
            q.count++;
        }
    }
};

std::vector<uint8_t> with_checksum(std::vector<uint8_t> bytes)
{
    uint16_t crc = crc16(bytes.data(), (int32_t)bytes.size());
    bytes.push_back((uint8_t)crc);
    bytes.push_back((uint8_t)(crc >> 8));
    return bytes;
}

device_faults plugged_in_after(uint32_t ms)
{
    device_faults f;
    device_default_faults(&f);
    f.plug_in_delay_ms = ms;
    return f;
}

// A line of units, the next one in swap_ms after a unit is taken out.
device_faults line_of_units(uint32_t swap_ms)
{
    device_faults f = plugged_in_after(0);
    f.unit_line = true;
    f.swap_ms = swap_ms;
    return f;
}

TEST_F(update_run, NormalUpdateShowsTheTraceAndStatusesAndProgramsTheFlash)
{
    start(plugged_in_after(1500), default_image());
    ASSERT_EQ(image.size(), 115712u);
    ASSERT_TRUE(run_to_end());
    finish();
    EXPECT_EQ(u.state, STATE_DONE);

    std::vector<std::string> lines = split_lines(trace_text);
    size_t i = 0;
    while (i < lines.size() && lines[i] == "CONTACTING...")
        i++;
    EXPECT_GE(i, 5u) << "the device was silent for 1.5 s";
    ASSERT_LT(i + 2, lines.size());
    EXPECT_EQ(lines[i].rfind("RX: 04 2b f6 08 00 40 00 00 00 00 04", 0), 0u) << lines[i];
    EXPECT_EQ(lines[i + 1], "REMOTE DEVICE LINK ESTABLISHED");
    std::vector<std::string> expected_tail;
    std::vector<std::string> expected_statuses = {"Establishing Link..."};
    for (unsigned offset = 0; offset < image.size(); offset += BLOCK_SIZE) {
        expected_tail.push_back(format("PROG ADDR %#x, LEN %#x, FROM %#x... - SENT - - OK",
                                       FLASH_BASE + offset, BLOCK_SIZE, offset));
        expected_statuses.push_back(format("programming %#x", FLASH_BASE + offset));
    }
    EXPECT_EQ(expected_tail.size(), 113u);
    EXPECT_EQ(expected_tail.back().substr(0, 22), "PROG ADDR 0x8020000, L");
    unsigned crc = crc16(image.data(), (int32_t)image.size());
    expected_tail.insert(expected_tail.end(),
                         {"Verifying address 0x8004000, image size 0x1c400 bytes",
                          "frame length   13 bytes sent", format("Remote CRC %#x", crc),
                          format("Local  CRC %#x", crc), "CRCs match", "Resetting target",
                          "frame length    5 bytes sent", "frame length    5 bytes received & OK"});
    EXPECT_EQ(std::vector<std::string>(lines.begin() + (long)i + 2, lines.end()), expected_tail);

    expected_statuses.insert(expected_statuses.end(), {"Verifying...", "Program Verified OK",
                                                       "Resetting target...", "Programming Completed OK"});
    EXPECT_EQ(host.statuses, expected_statuses);
    EXPECT_TRUE(flash_holds_image());
    EXPECT_EQ(line->device.stats.blocks, 113u);
    EXPECT_EQ(line->device.stats.rewrites, 0u);
    EXPECT_EQ(line->device.stats.queries, 1u);
    EXPECT_EQ(line->device.stats.resets, 1u);

    int writes = host.writes, reads = host.reads;
    for (int k = 0; k < 20; k++)
        poll();
    EXPECT_EQ(host.writes, writes) << "nothing is sent once done";
    EXPECT_EQ(host.reads, reads) << "nothing is read once done";
}

TEST_F(update_run, SilentDeviceGetsAProbeOnEveryPoll)
{
    start(plugged_in_after(0), small_image(2048));
    line->attached = false;
    for (int k = 0; k < 20; k++)
        poll();
    finish();
    EXPECT_EQ(u.state, STATE_AWAIT_LINK);
    EXPECT_EQ(host.writes, 19) << "the first poll only resets the counters";
    std::vector<uint8_t> probe = {0x04, 0x2B, 0xF6, 0x08, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x04, 0x42, 0x5A};
    for (const auto &w : host.written)
        EXPECT_EQ(w, probe);
    for (size_t k = 1; k < host.write_times_us.size(); k++)
        EXPECT_GT(host.write_times_us[k] - host.write_times_us[k - 1], 100 * MS);
    std::string expected;
    for (int k = 0; k < 19; k++)
        expected += "CONTACTING...\n";
    EXPECT_EQ(trace_text, expected);
    EXPECT_EQ(host.statuses, std::vector<std::string>{"Establishing Link..."});
}

TEST_F(update_run, LinkUpDumpsEveryReadAndAcceptsAnyValidFrame)
{
    start(plugged_in_after(3600000), small_image(4096)); // the device itself stays silent
    poll_until([this] { return u.state == STATE_AWAIT_LINK; }, 1000);
    arrive_at_tool({0x01, 0x02, 0x03}, 1);
    poll();
    EXPECT_EQ(u.state, STATE_AWAIT_LINK);
    std::vector<uint8_t> odd = with_checksum({0x11, 0x22}); // not even from our unit
    arrive_at_tool(odd, 1);
    poll();
    finish();
    EXPECT_EQ(u.state, STATE_AWAIT_BLOCK_ACK);
    EXPECT_EQ(u.reply_timeout, 5000u);
    char dump[64];
    snprintf(dump, sizeof dump, "RX: 11 22 %02x %02x\n", odd[2], odd[3]);
    EXPECT_NE(trace_text.find("RX: 01 02 03\nCONTACTING...\n"), std::string::npos) << trace_text;
    EXPECT_NE(trace_text.find(std::string(dump) + "REMOTE DEVICE LINK ESTABLISHED\nPROG ADDR 0x8004000, LEN 0x400, FROM 0... - SENT - "),
              std::string::npos)
        << trace_text;
    ASSERT_FALSE(host.written.empty());
    EXPECT_EQ(host.written.back().size(), 1035u) << "the first block goes out in the same poll";
}

TEST_F(update_run, ResendsBlockAfterFiveSecondsWithoutAck)
{
    start(plugged_in_after(0), small_image(8 * 1024));
    ASSERT_TRUE(poll_until([this] { return u.state == STATE_AWAIT_BLOCK_ACK && u.offset == 0x800; }, 10000));
    std::vector<uint8_t> block = host.written.back();
    uint64_t sent = host.write_times_us.back();
    int writes = host.writes;
    line->attached = false;
    ASSERT_TRUE(poll_until([&] { return host.writes > writes; }, 10000));
    EXPECT_GT(host.write_times_us.back() - sent, 5000 * MS);
    EXPECT_LT(host.write_times_us.back() - sent, 5150 * MS);
    EXPECT_EQ(host.written.back(), block) << "the same block again";
    EXPECT_EQ(u.offset, 0x800);
    line->attached = true;
    ASSERT_TRUE(run_to_end());
    finish();
    EXPECT_EQ(u.state, STATE_DONE);
    EXPECT_TRUE(flash_holds_image());
    EXPECT_NE(trace_text.find("PROG ADDR 0x8004800, LEN 0x400, FROM 0x800... - SENT - TIMEOUT\n"
                              "PROG ADDR 0x8004800, LEN 0x400, FROM 0x800... - SENT - - OK\n"),
              std::string::npos)
        << trace_text;
}

TEST_F(update_run, CompletesWithTheRightFlashDespiteFaultsOnTheLine)
{
    struct {
        const char *name;
        double drop, corrupt, noise, late;
        bool costs_resends;
    } cases[] = {
        {"dropped replies", 0.1, 0, 0, 0, true},
        {"corrupted replies", 0, 0.1, 0, 0, true},
        // Noise in the same read ahead of a whole reply is shed: the reply stands.
        {"noise before replies", 0, 0, 0.1, 0, false},
        {"late acknowledgements", 0, 0, 0, 0.1, true},
        {"everything at once", 0.05, 0.05, 0.05, 0.05, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        device_faults f = plugged_in_after(300);
        f.seed = 7;
        f.drop_rate = c.drop;
        f.corrupt_rate = c.corrupt;
        f.noise_rate = c.noise;
        f.late_rate = c.late;
        f.program_us_per_block = 30000;
        trace_text.clear();
        start(f, default_image());
        ASSERT_TRUE(run_to_end());
        finish();
        EXPECT_EQ(u.state, STATE_DONE);
        EXPECT_TRUE(flash_holds_image());
        EXPECT_EQ(trace_text.find("TIMEOUT") != std::string::npos, c.costs_resends) << "each fault costs a resend";
        // Every TIMEOUT is followed by the same block, and the offset moves only on an OK.
        std::vector<std::string> lines = split_lines(trace_text);
        for (size_t k = 0; k + 1 < lines.size(); k++) {
            size_t sent = lines[k].find(" - SENT - TIMEOUT");
            if (sent != std::string::npos) {
                EXPECT_EQ(lines[k + 1].substr(0, sent), lines[k].substr(0, sent));
            }
        }
    }
}

TEST_F(update_run, CompletesWhenEachAcknowledgementStraddlesTheEndOfARead)
{
    // A block takes 98.8 ms on the wire; the read of the next poll ends 110 ms after the send.
    // Programming for 10.7 ms puts every acknowledgement across that moment.
    device_faults f = plugged_in_after(0);
    f.program_us_per_block = 10700;
    start(f, small_image(8 * 1024));
    ASSERT_TRUE(run_to_end(120000));
    finish();
    EXPECT_EQ(u.state, STATE_DONE);
    EXPECT_EQ(trace_text.find("TIMEOUT"), std::string::npos);
    EXPECT_TRUE(flash_holds_image());
}

// Line conditions through whole updates. Each row names the mend it needs; the time limit is
// virtual and generous for a correct engine.
TEST_F(update_run, CompletesWithTheRightFlashUnderLineConditions)
{
    struct {
        const char *name;
        void (*set)(device_faults *f);
        uint64_t limit_ms;
        bool no_timeouts;
    } cases[] = {
        // A stray byte alone in a read must not spoil the whole reply in the next.
        {"stray byte 40 ms before each reply", [](device_faults *f) { f->stray_before_us = 40000; }, 60000, true},
        // A stray byte close ahead of a reply shares its read: the frame at the read's end is it.
        {"stray byte 2 ms before each reply", [](device_faults *f) { f->stray_before_us = 2000; }, 60000, true},
        {"stray byte 10 ms before each reply", [](device_faults *f) { f->stray_before_us = 10000; }, 60000, true},
        {"stray byte 40 ms before every reply, the probe's too", [](device_faults *f) { f->stray_before_us = 40000; f->stray_before_probe = true; }, 60000, true},
        {"stray byte 5 ms before every reply, the probe's too", [](device_faults *f) { f->stray_before_us = 5000; f->stray_before_probe = true; }, 60000, true},
        {"noise byte every 200 ms, seed 1", [](device_faults *f) { f->noise_period_us = 200000; f->seed = 1; }, 120000, false},
        {"noise byte every 200 ms, seed 2", [](device_faults *f) { f->noise_period_us = 200000; f->seed = 2; }, 120000, false},
        {"noise byte every 150 ms", [](device_faults *f) { f->noise_period_us = 150000; f->seed = 3; }, 120000, false},
        // A read that silence ended holds whole frames: one more read after noise alone would
        // lock the polls to noise of about this period, and put every verify answer beside it.
        {"noise byte every 160 ms, answers after 25 ms", [](device_faults *f) { f->noise_period_us = 160000; f->answer_us = 25000; f->seed = 2; }, 300000, false},
        // Replies that trickle in span two reads: the join must still make them whole.
        {"replies trickling in a byte every 9 ms", [](device_faults *f) { f->chunk_bytes = 1; f->chunk_gap_us = 9000; }, 60000, false},
        {"replies in chunks of 4 bytes 18 ms apart", [](device_faults *f) { f->chunk_bytes = 4; f->chunk_gap_us = 18000; }, 60000, false},
        // Trailing zeros keep a frame's checksum valid; a late one lands alone before the next reply.
        {"two 0x00 bytes after each reply", [](device_faults *f) { f->zeros_after = 2; }, 60000, true},
        // An adapter that hands back what the tool sends, with the device powered from the
        // start: the echo and the answer behind it share a read, or the answer comes alone.
        {"echo of every request, a device answering at once behind it", [](device_faults *f) { f->echo = true; f->plug_in_delay_ms = 0; }, 60000, false},
        {"echo of every request, a slow device behind it", [](device_faults *f) { f->echo = true; f->plug_in_delay_ms = 0; f->answer_us = 150000; f->program_us_per_block = 150000; }, 60000, false},
        // The whole echo of a block alone in a read is no acknowledgement: the device's own
        // follows in the next read.
        {"echo of every request, the answer 25 ms after it", [](device_faults *f) { f->echo = true; f->plug_in_delay_ms = 0; f->answer_us = 25000; f->program_us_per_block = 25000; }, 600000, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        device_faults f = plugged_in_after(300);
        f.program_us_per_block = 5000;
        c.set(&f);
        trace_text.clear();
        start(f, small_image(16 * 1024));
        EXPECT_TRUE(run_to_end(c.limit_ms)) << "state " << u.state << " at offset " << u.offset;
        finish();
        EXPECT_EQ(u.state, STATE_DONE);
        EXPECT_TRUE(flash_holds_image());
        if (c.no_timeouts) {
            EXPECT_EQ(trace_text.find("TIMEOUT"), std::string::npos);
        }
    }
}

// `image` with its last two bytes changed so that its CRC equals the checksum of its own verify
// query (one image in 65,536 does): the device's answer then begins with the query's 13 bytes.
std::vector<uint8_t> image_whose_crc_is_the_query_checksum(std::vector<uint8_t> image)
{
    uint8_t query[FRAME_CAPACITY];
    updater q;
    updater_init(&q, query, FRAME_CAPACITY, NULL, 0);
    build_query_frame(&q, FLASH_BASE, (uint32_t)image.size());
    uint16_t echoed = (uint16_t)(256u * query[VERIFY_CRC_HIGH] + query[VERIFY_CRC_LOW]);
    // The last two bytes of the image decide its CRC: try them all on top of the rest's register.
    uint16_t before = crc16(image.data(), (int32_t)image.size() - 2);
    auto step = [](uint16_t crc, uint8_t byte) {
        crc ^= byte;
        for (int bit = 0; bit < 8; bit++)
            crc = (crc & 1) ? (uint16_t)((crc >> 1) ^ 0xA001) : (uint16_t)(crc >> 1);
        return crc;
    };
    uint32_t last = 0;
    while (last < 0x10000 && step(step(before, (uint8_t)last), (uint8_t)(last >> 8)) != echoed)
        last++;
    EXPECT_LT(last, 0x10000u);
    image[image.size() - 2] = (uint8_t)last;
    image[image.size() - 1] = (uint8_t)(last >> 8);
    EXPECT_EQ(crc16(image.data(), (int32_t)image.size()), echoed);
    return image;
}

// The verify query's own echo carries the query's checksum in bytes 11 and 12. With an image
// whose CRC equals that, an adapter that reads back what it sends, with no device behind it,
// must not pass for a device that verified the image: it never gets past its first block, as
// the block's echo is no acknowledgement.
TEST_F(update_run, EchoOfTheVerifyQueryIsNeverTakenForTheDevicesAnswer)
{
    std::vector<uint8_t> image = image_whose_crc_is_the_query_checksum(small_image(4096));
    device_faults f = plugged_in_after(0);
    f.echo = true;
    f.absent = true;
    start(f, image);
    run_to_end(120000);
    finish();
    EXPECT_NE(u.state, STATE_DONE);
    EXPECT_EQ(u.state, STATE_AWAIT_BLOCK_ACK) << "the first block goes out again and again, unanswered";
    EXPECT_EQ(u.offset, 0);
    EXPECT_FALSE(u.device_answered);
    EXPECT_EQ(trace_text.find("Remote CRC"), std::string::npos);
    for (const std::string &status : host.statuses)
        EXPECT_EQ(status.find("Completed"), std::string::npos) << status;
}

// An adapter that hands back every byte the tool sends puts the request's echo ahead of the
// device's answer; a device's answer may also begin with the request's own bytes. Each row: the
// end of a first update, and of a second (the operator's next press, or --retries 1) after a
// FAILED one.
TEST_F(update_run, EchoAdaptersAndAnswersThatBeginLikeTheRequest)
{
    enum { NO_END = -1 };
    struct {
        const char *name;
        bool echo, absent;
        uint32_t plug_in_ms;
        bool crc_is_query_checksum;
        int first_end, second_end;
    } cases[] = {
        {"echo, the device powered from the start", true, false, 0, false, STATE_DONE, NO_END},
        // The first block waits, resent, until the device has power and acknowledges it.
        {"echo, the device powered 3 s after the press", true, false, 3000, false, STATE_DONE, NO_END},
        {"no echo, the verify answer begins with the query's 13 bytes", false, false, 0, true, STATE_DONE, NO_END},
        {"echo, no device", true, true, 0, false, NO_END, NO_END},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        device_faults f = plugged_in_after(c.plug_in_ms);
        f.echo = c.echo;
        f.absent = c.absent;
        std::vector<uint8_t> filled = small_image(12 * 1024);
        if (c.crc_is_query_checksum)
            filled = image_whose_crc_is_the_query_checksum(filled);
        trace_text.clear();
        start(f, filled);
        bool ended = run_to_end(600000);
        EXPECT_EQ(ended ? (int)u.state : (int)NO_END, c.first_end) << "at offset " << u.offset;
        if (c.second_end != NO_END) {
            u.state = STATE_START;
            bool ended_again = run_to_end(600000);
            EXPECT_EQ(ended_again ? (int)u.state : (int)NO_END, c.second_end);
        }
        finish();
        bool completed = u.state == STATE_DONE;
        EXPECT_EQ(completed, flash_holds_image()) << "completed exactly when the flash is right";
        if (c.absent) {
            for (const std::string &status : host.statuses)
                EXPECT_EQ(status.find("Completed"), std::string::npos) << status;
        }
    }
}

// What an exact copy of a request is worth. A block's copy is never its acknowledgement, and
// shows that the line echoes; on such a line a request's first copy is its echo, so only a
// device's own answer ends the wait. A device whose reset acknowledgement is the reset frame's
// own bytes is still heard, echo or not. `device_answered` says whether anything but copies came.
TEST_F(update_run, ExactCopiesOfTheRequestAreEchoesNotAnswers)
{
    struct {
        const char *name;
        bool echo, absent, no_reset_ack;
        int end;        // the state after a long run, or -1 for "still waiting"
        int32_t offset; // image bytes acknowledged by then
        bool device_answered;
    } cases[] = {
        {"echo, no device: waits at its first block", true, true, false, -1, 0, false},
        {"echo, a device acknowledging its reset with the reset's bytes", true, false, false, STATE_DONE, 12 * 1024, true},
        {"no echo, a device acknowledging its reset with the reset's bytes", false, false, false, STATE_DONE, 12 * 1024, true},
        {"echo, a device that never acknowledges its reset", true, false, true, -1, 12 * 1024, true},
        {"no echo, a device that never acknowledges its reset", false, false, true, -1, 12 * 1024, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        device_faults f = plugged_in_after(0);
        f.echo = c.echo;
        f.absent = c.absent;
        f.no_reset_ack = c.no_reset_ack;
        start(f, small_image(12 * 1024));
        bool ended = run_to_end(120000);
        finish();
        EXPECT_EQ(ended ? (int)u.state : -1, c.end);
        EXPECT_EQ(u.offset, c.offset);
        EXPECT_EQ(u.device_answered, c.device_answered);
        if (c.end != STATE_DONE) {
            for (const std::string &status : host.statuses)
                EXPECT_EQ(status.find("Completed"), std::string::npos) << status;
        }
    }
}

// A bench's fixture, where units come and go: a lost answer is followed by the CRC of what the
// unit took, so the conversation resumes only with the same unit. Another unit's CRC ends the
// first (`STATE_OTHER_UNIT`, with where it stood); the front end then starts the next afresh,
// here at once. Each row: how the first unit's update ended, then what the device saw of each.
TEST_F(update_run, ALostAnswerResumesOnlyWithTheSameUnit)
{
    struct {
        const char *name;
        void (*set)(device_faults *f);
        int first_end;
        update_state resume;    // with STATE_OTHER_UNIT: where the first unit stood
        int32_t first_offset;   // its image bytes acknowledged
        const char *outcomes[2]; // devsim's outcome of units 1 and 2 (null: no such unit)
    } cases[] = {
        {"unit 1 pulled as it takes block 3, unit 2 in 2 s later",
         [](device_faults *f) { f->pull_unit = 1; f->pull_at_blocks = 3; f->pull_next_ms = 2000; },
         STATE_OTHER_UNIT, STATE_AWAIT_BLOCK_ACK, 2 * 1024, {"interrupted", "verified"}},
        {"unit 1's reset acknowledgement lost, unit 2 in 0.3 s after its reset",
         [](device_faults *f) { f->reset_ack_lost_unit = 1; },
         STATE_OTHER_UNIT, STATE_AWAIT_RESET, 12 * 1024, {"verified", "verified"}},
        {"a lost acknowledgement, the same unit still in",
         [](device_faults *f) { f->drop_rate = 0.2; f->seed = 3; },
         STATE_DONE, STATE_START, 12 * 1024, {"verified", nullptr}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        device_faults f = line_of_units(300);
        c.set(&f);
        start_telling_units_apart(f, small_image(12 * 1024));
        bool ended = run_to_unit_end(120000);
        EXPECT_EQ(ended ? (int)u.state : -1, c.first_end);
        EXPECT_EQ(u.offset, c.first_offset);
        if (u.state == STATE_OTHER_UNIT) {
            EXPECT_EQ(u.resume_state, c.resume);
            EXPECT_NE(u.other_unit_crc, -1) << "the other unit's CRC is kept";
            EXPECT_NE(u.other_unit_crc, (int32_t)crc16(image.data(), u.checked_length));
            u.state = STATE_START;
            EXPECT_TRUE(run_to_end(120000));
            EXPECT_EQ(u.state, STATE_DONE);
            EXPECT_TRUE(flash_holds_image()) << "the second unit has the whole image";
        }
        // Let the last unit go, so that the device's report lists it.
        line_advance_to(line.get(), line->now_us + 1000 * MS);
        finish();
        const device_model &d = line->device;
        for (uint32_t k = 0; k < 2; k++) {
            const char *want = c.outcomes[k];
            bool listed = k < d.units_ended;
            device_unit unit = {};
            if (listed)
                unit = d.ended[k];
            else if (k == d.units_ended)
                listed = device_current_unit(&d, &unit);
            if (want == nullptr) {
                EXPECT_FALSE(listed && unit.outcome != UNIT_UNTOUCHED) << "unit " << k + 1;
                continue;
            }
            ASSERT_TRUE(listed) << "unit " << k + 1;
            EXPECT_STREQ(device_outcome_name(unit.outcome), want) << "unit " << k + 1;
        }
    }
}

// A bench's units with a unique ID (--unit-id-at): it is read at link-up and after a lost block
// acknowledgement, and decides whether the same unit is still in; without one, the flash's CRC
// stands in and a unit it cannot tell apart is left unconfirmed (crc_checked). Each row plays one
// case with and without the ID: how the first unit's update ended, and at which offset.
TEST_F(update_run, TheUnitsIdDecidesWhichUnitIsIn)
{
    struct row {
        const char *name;
        void (*set)(device_faults *f);
        bool with_id;
        int end;            // STATE_DONE, STATE_FAILED or STATE_OTHER_UNIT
        int32_t offset;     // image bytes acknowledged when it ended
        bool crc_checked;   // the identity is unconfirmed
    };
    static std::vector<uint8_t> same_image;
    same_image = small_image(12 * 1024);
    auto pulled_at_first_block_next_in_0_3_s = [](device_faults *f) {
        f->pull_unit = 1; f->pull_at_blocks = 1; f->pull_next_ms = 300;
    };
    auto pulled_at_first_block_next_in_5_5_s = [](device_faults *f) {
        f->pull_unit = 1; f->pull_at_blocks = 1; f->pull_next_ms = 5500;
    };
    auto same_image_pulled_at_block_2_next_in_0_3_s = [](device_faults *f) {
        f->pull_unit = 1; f->pull_at_blocks = 2; f->pull_next_ms = 300;
        f->flash_contents = same_image.data();
        f->flash_contents_length = (uint32_t)same_image.size();
    };
    auto stuck_byte_every_acknowledgement_late = [](device_faults *f) {
        f->stuck_offset = 1500; f->late_rate = 1.0; f->seed = 7;
    };
    const row rows[] = {
        // F4: the new blank unit took the first block's resend as if it were the first unit.
        {"pulled at block 1, a blank unit in 0.3 s later, with the ID", pulled_at_first_block_next_in_0_3_s, true,
         STATE_OTHER_UNIT, 0, false},
        {"pulled at block 1, a blank unit in 0.3 s later, without", pulled_at_first_block_next_in_0_3_s, false,
         STATE_DONE, 12 * 1024, true},
        // F3: the new unit answered the interrupted one's query and was taken for it.
        {"pulled at block 1, a blank unit in 5.5 s later, with the ID", pulled_at_first_block_next_in_5_5_s, true,
         STATE_OTHER_UNIT, 0, false},
        {"pulled at block 1, a blank unit in 5.5 s later, without", pulled_at_first_block_next_in_5_5_s, false,
         STATE_DONE, 12 * 1024, true},
        // F4 on units that hold the image already: the CRC of block 0 passes for the next one.
        {"units holding the image, pulled at block 2, with the ID", same_image_pulled_at_block_2_next_in_0_3_s, true,
         STATE_OTHER_UNIT, 1024, false},
        {"units holding the image, pulled at block 2, without", same_image_pulled_at_block_2_next_in_0_3_s, false,
         STATE_DONE, 12 * 1024, true},
        // F1: a byte that did not take, and a lost acknowledgement, made the unit "another unit".
        {"a stuck byte and late acknowledgements, with the ID", stuck_byte_every_acknowledgement_late, true,
         STATE_FAILED, 12 * 1024, false},
        // ... and without the ID: blocks 0..n-1 asked one by one, the one bad block is the same unit.
        {"a stuck byte and late acknowledgements, without", stuck_byte_every_acknowledgement_late, false,
         STATE_FAILED, 12 * 1024, true},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.name);
        device_faults f = line_of_units(300);
        c.set(&f);
        start_telling_units_apart(f, small_image(12 * 1024));
        unit_read id_read;
        if (c.with_id) {
            u.unit_id_address = DEVICE_UNIT_ID_ADDRESS;
            u.unit_id_length = DEVICE_UNIT_ID_LENGTH;
            u.id_read = &id_read;
        }
        bool ended = run_to_unit_end(300000);
        finish();
        EXPECT_EQ(ended ? (int)u.state : -1, c.end) << trace_text.substr(trace_text.size() > 3000 ? trace_text.size() - 3000 : 0);
        EXPECT_EQ(u.offset, c.offset);
        EXPECT_EQ(u.crc_checked, c.crc_checked);
        EXPECT_EQ(u.unit_id_known, c.with_id);
        EXPECT_EQ(u.other_by_id, c.with_id && c.end == STATE_OTHER_UNIT);
        if (c.with_id) {
            uint8_t first[DEVICE_UNIT_ID_LENGTH];
            device_unit_id(f.seed, 1, first);
            EXPECT_EQ(memcmp(u.unit_id, first, sizeof first), 0) << "the first unit's ID was read at link-up";
            EXPECT_EQ(trace_text.find("Another unit: CRC"), std::string::npos);
            if (c.end == STATE_FAILED)
                EXPECT_NE(trace_text.find("Same unit: ID"), std::string::npos) << "a lost acknowledgement was checked";
        }
        if (c.end == STATE_OTHER_UNIT) {
            uint8_t second[DEVICE_UNIT_ID_LENGTH];
            device_unit_id(f.seed, 2, second);
            EXPECT_EQ(memcmp(u.other_unit_id, second, sizeof second), 0) << "the other unit's ID is kept";
        }
    }
}

// Two lost acknowledgements of block 0 in a row (each 11 s late) on a unit that answers every
// query: before the fix nothing was asked before block 0 was acknowledged, and the front end saw
// a silent unit ("stopped answering at block 1"). Now each lost one is followed by a question
// the unit answers (its ID, or without one any CRC), which keeps it answering in the front
// end's eyes (check_answers), and the update completes on the same unit.
TEST_F(update_run, LostAcknowledgementsOfTheFirstBlockAskTheUnitWhichAnswers)
{
    for (bool with_id : {true, false}) {
        SCOPED_TRACE(with_id ? "with the ID" : "without");
        device_faults f = line_of_units(300);
        f.late_rate = 1.0;
        f.late_ms = 11000;
        start_telling_units_apart(f, small_image(1024));
        unit_read id_read;
        if (with_id) {
            u.unit_id_address = DEVICE_UNIT_ID_ADDRESS;
            u.unit_id_length = DEVICE_UNIT_ID_LENGTH;
            u.id_read = &id_read;
        }
        uint32_t answers_before_ack = 0;
        EXPECT_TRUE(poll_until([this, &answers_before_ack] {
            if (u.offset == 0)
                answers_before_ack = u.check_answers;
            return finished() || u.state == STATE_OTHER_UNIT;
        }, 120000));
        finish();
        EXPECT_EQ(u.state, STATE_DONE);
        // Asked at 5 s and at 10 s: the unit's answers were seen while block 0 waited.
        EXPECT_GE(answers_before_ack, with_id ? 3u : 2u);
        EXPECT_EQ(u.crc_checked, !with_id) << "without an ID the unit's identity stays unconfirmed";
        EXPECT_TRUE(flash_holds_image());
    }
}

// A port's process that is not run for a while just after it sent the reset (a loaded
// machine): the acknowledgement that came meanwhile waits in the port, and is taken for the
// acknowledgement it is, not as one lost, which would ask the unit for its CRC when it has
// already gone silent to run its application.
TEST_F(update_run, AResetAcknowledgementThatWaitedInThePortIsTakenAfterAStall)
{
    for (uint64_t stall_ms : {150u, 400u, 2000u}) {
        SCOPED_TRACE(stall_ms);
        start_telling_units_apart(line_of_units(300), small_image(4 * 1024));
        ASSERT_TRUE(poll_until([this] { return u.state == STATE_AWAIT_RESET; }, 120000));
        line_advance_to(line.get(), line->now_us + stall_ms * MS);
        bool ended = run_to_unit_end(120000);
        EXPECT_EQ(ended ? (int)u.state : -1, (int)STATE_DONE);
        finish();
        EXPECT_EQ(trace_text.find("Checking the unit"), std::string::npos) << "no check of a unit that answered";
    }
}

// The same after a block: the acknowledgement that came while the port's process was not run
// for longer than the answer's wait is taken, and no check asks the unit whether it is the same.
// A unit whose flash did not take a byte would answer such a check with another CRC than the
// image's, and be taken for the next unit (and then counted twice).
TEST_F(update_run, ABlockAcknowledgementThatWaitedInThePortIsTakenAfterAStall)
{
    struct stalled_case {
        const char *name;
        int32_t stuck_offset;
        update_state end;
    };
    const stalled_case cases[] = {
        {"a unit that takes every byte", -1, STATE_DONE},
        {"a unit whose flash did not take byte 0", 0, STATE_FAILED},
    };
    for (const stalled_case &c : cases) {
        SCOPED_TRACE(c.name);
        device_faults f = line_of_units(300);
        f.stuck_offset = c.stuck_offset;
        start_telling_units_apart(f, small_image(8 * 1024));
        ASSERT_NE(image[0], 0xFF) << "the stuck byte must differ from erased flash";
        ASSERT_TRUE(poll_until([this] { return u.state == STATE_AWAIT_BLOCK_ACK && u.offset >= 3 * 1024; }, 120000));
        line_advance_to(line.get(), line->now_us + (DATA_REPLY_TIMEOUT_MS + 1000) * MS);
        bool ended = run_to_unit_end(120000);
        EXPECT_EQ(ended ? (int)u.state : -1, (int)c.end);
        finish();
        EXPECT_EQ(trace_text.find("Checking the unit"), std::string::npos) << "no check of a unit that answered";
        EXPECT_EQ(trace_text.find("TIMEOUT"), std::string::npos);
    }
}

// A unit whose reset acknowledgement comes later than the reset's 100 ms wait, when the unit
// has already been asked for its CRC: the acknowledgement confirms the reset (the unit, running
// its application, never answers the check).
TEST_F(update_run, AResetAcknowledgementLaterThanItsWaitConfirmsTheReset)
{
    for (uint32_t late_ms : {250u, 450u, 1000u}) {
        SCOPED_TRACE(late_ms);
        start_telling_units_apart(line_of_units(3000), small_image(4 * 1024));
        ASSERT_TRUE(poll_until([this] { return u.state == STATE_AWAIT_VERIFY; }, 120000));
        line->device.faults.answer_us = late_ms * 1000; // the verify answer and the reset's
        run_to_unit_end(2000);
        EXPECT_EQ((int)u.state, (int)STATE_DONE);
        finish();
        EXPECT_NE(trace_text.find("Checking the unit"), std::string::npos) << "the reset's wait ran out";
    }
}

// A block acknowledgement that comes late (after the block was sent again) lands while the
// device is still computing its CRC; with a 0x00 glitch or two after it, it is a valid frame of
// 12 or 13 bytes, but no verify answer.
TEST_F(update_run, StaleAcknowledgementWithAGlitchDuringASlowVerifyIsNotTheAnswer)
{
    device_faults f = plugged_in_after(0);
    f.program_us_per_block = 5000;
    f.answer_us = 200000; // the CRC takes the device 200 ms
    f.zeros_after = 2;    // an 11-byte acknowledgement becomes a valid 13-byte frame
    f.late_rate = 1.0;
    f.late_ms = 5050; // a block is sent again, and the late answer to its first send passes for
                      // the next block's: the last block's own acknowledgement comes during the verify
    start(f, small_image(2048));
    ASSERT_TRUE(run_to_end(120000));
    finish();
    EXPECT_EQ(u.state, STATE_DONE);
    EXPECT_EQ(trace_text.find("CRC FAIL"), std::string::npos);
    EXPECT_TRUE(flash_holds_image());
}

TEST_F(update_run, CrcMismatchFailsAndSendsNothingMore)
{
    device_faults f = plugged_in_after(0);
    f.stuck_offset = 0x1234;
    start(f, default_image());
    ASSERT_NE(image[0x1234], 0xFF) << "the stuck byte must differ from erased flash";
    ASSERT_TRUE(run_to_end());
    EXPECT_EQ(u.state, STATE_FAILED);
    int writes = host.writes, reads = host.reads;
    for (int k = 0; k < 50; k++)
        poll();
    finish();
    EXPECT_EQ(host.writes, writes);
    EXPECT_EQ(host.reads, reads);
    EXPECT_EQ(host.statuses.back(), "FAILED");
    std::vector<std::string> lines = split_lines(trace_text);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 3], format("Remote CRC %#x", device_flash_crc(&line->device, FLASH_BASE, (uint32_t)image.size())));
}

TEST_F(update_run, RetryAfterAFailedVerifyStartsAfreshAndCompletes)
{
    device_faults f = plugged_in_after(0);
    f.stuck_offset = 0x1234;
    f.stuck_once = true;
    start(f, small_image(8 * 1024));
    ASSERT_TRUE(run_to_end());
    ASSERT_EQ(u.state, STATE_FAILED);
    u.state = STATE_START; // the operator presses Update Device again
    ASSERT_TRUE(run_to_end());
    finish();
    EXPECT_EQ(u.state, STATE_DONE);
    EXPECT_TRUE(flash_holds_image());
    EXPECT_EQ(line->device.stats.blocks, 16u);
    EXPECT_EQ(line->device.stats.rewrites, 8u);
}

TEST_F(update_run, RepeatsTheResetEvery100MsUntilAcknowledged)
{
    start(plugged_in_after(0), small_image(2048));
    ASSERT_TRUE(poll_until([this] { return u.state == STATE_AWAIT_RESET; }, 10000));
    line->attached = false;
    size_t first = host.written.size() - 1;
    for (int k = 0; k < 10; k++)
        poll();
    std::vector<uint8_t> reset = {0x04, 0x2B, 0xF7, 0x6F, 0x77};
    EXPECT_EQ(host.written.size() - first, 10u) << "the first reset, then one more on each poll after the first";
    for (size_t k = first; k < host.written.size(); k++) {
        EXPECT_EQ(host.written[k], reset);
        if (k > first) {
            uint64_t gap = host.write_times_us[k] - host.write_times_us[k - 1];
            EXPECT_GT(gap, 100 * MS);
            EXPECT_LT(gap, 130 * MS);
        }
    }
    line->attached = true;
    ASSERT_TRUE(run_to_end());
    finish();
    EXPECT_EQ(u.state, STATE_DONE);
    EXPECT_EQ(split_lines(trace_text).back(), "frame length    5 bytes received & OK");
    EXPECT_EQ(host.statuses.back(), "Programming Completed OK");
}

// On the command line's read, a whole frame followed by noise in one read is that frame; a frame
// whose own CRC fails is not taken, noise or none. The device's own answer is held back, so that
// only the bytes of the row can be taken.
TEST_F(update_run, CommandLineTakesAWholeFrameFollowedByNoiseButNoFrameThatFailsItsCrc)
{
    struct {
        const char *name;
        bool at_reset;           // the reset's acknowledgement, else a block's
        bool corrupt;            // one bit of the frame flipped
        uint64_t noise_after_ms; // the noise byte this long after the frame (0: straight after)
        bool taken;
    } cases[] = {
        // Lost, a block waited out its 5 s resend.
        {"a block acknowledgement, then a noise byte", false, false, 0, true},
        // Lost, the reset went again every 100 ms, in step with noise on its own clock.
        {"the reset's own bytes, then a noise byte in the wait behind such a copy", true, false, 30, true},
        {"the reset's own bytes, then a noise byte straight after", true, false, 0, true},
        {"a corrupted block acknowledgement, then a noise byte", false, true, 0, false},
        {"a corrupted copy of the reset, then a noise byte", true, true, 30, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        trace_text.clear();
        start_command_line(plugged_in_after(0), small_image(4 * 1024));
        std::vector<uint8_t> answer;
        if (c.at_reset) {
            ASSERT_TRUE(poll_until([this] { return u.state == STATE_AWAIT_VERIFY; }, 10000));
            line->device.faults.no_reset_ack = true;
            ASSERT_TRUE(poll_until([this] { return u.state == STATE_AWAIT_RESET; }, 10000));
            answer = host.written.back();
        } else {
            ASSERT_TRUE(poll_until([this] { return u.state == STATE_AWAIT_BLOCK_ACK && u.offset == 0x400; }, 10000));
            line->device.faults.drop_rate = 1.0;
            answer = with_checksum(std::vector<uint8_t>(host.written.back().begin(), host.written.back().begin() + 9));
        }
        if (c.corrupt)
            answer[2] ^= 0x01;
        uint64_t after_ms = c.at_reset ? 5 : 110; // once the request is on the wire
        std::vector<uint8_t> noise = {0x55};
        if (c.noise_after_ms == 0) {
            answer.push_back(0x55);
            ASSERT_FALSE(frame_checksum_closes(answer.data(), (int32_t)answer.size()));
            arrive_at_tool(answer, after_ms);
        } else {
            arrive_at_tool(answer, after_ms);
            arrive_at_tool(noise, after_ms + c.noise_after_ms);
        }
        bool taken = poll_until([this, &c] { return c.at_reset ? u.state == STATE_DONE : u.offset > 0x400; }, 1000);
        EXPECT_EQ(taken, c.taken);
        line->device.faults.no_reset_ack = false;
        line->device.faults.drop_rate = 0;
        ASSERT_TRUE(run_to_end(60000));
        finish();
        EXPECT_EQ(u.state, STATE_DONE);
        EXPECT_TRUE(flash_holds_image());
        EXPECT_EQ(trace_text.find("TIMEOUT") != std::string::npos, !c.at_reset && !c.taken);
    }
}

// A device that acknowledges the reset with the reset's own bytes, on a line with a noise byte
// every 200 ms exactly, each row the reset at another moment of the noise's period: the command
// line's read waits behind such a copy for an echoing adapter's answer, the noise fell into that
// wait, and the resends locked to it so that every acknowledgement was lost.
TEST_F(update_run, CommandLineHearsTheResetsOwnBytesThroughNoiseOnItsOwnClock)
{
    for (uint32_t program_ms = 0; program_ms < 50; program_ms += 5) {
        SCOPED_TRACE(program_ms);
        device_faults f = plugged_in_after(0);
        f.noise_period_us = 200000;
        f.noise_exact = true;
        f.program_us_per_block = program_ms * 1000; // four blocks: the reset 20 ms later each row
        trace_text.clear();
        start_command_line(f, small_image(4 * 1024));
        ASSERT_TRUE(poll_until([this] { return u.state == STATE_AWAIT_RESET || finished(); }, 60000));
        uint32_t resets_before = line->device.stats.resets;
        EXPECT_TRUE(run_to_end(3000));
        finish();
        EXPECT_EQ(u.state, STATE_DONE);
        EXPECT_LE(line->device.stats.resets - resets_before, 1u) << "the first acknowledgement is heard";
        EXPECT_TRUE(flash_holds_image());
    }
}

TEST_F(update_run, CompletesAcrossTheTickCounterWrap)
{
    struct {
        const char *name;
        uint32_t ms_before_wrap;
    } cases[] = {{"during link-up", 150}, {"while blocks go out", 2500}, {"at the verify", 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t wrap_at = c.ms_before_wrap;
        if (wrap_at == 0) { // find when the verify goes out, then wrap just there
            start(plugged_in_after(400), default_image());
            poll_until([this] { return u.state == STATE_AWAIT_VERIFY; }, 60000);
            wrap_at = (uint32_t)(line->now_us / MS) - 5;
            finish();
        }
        trace_text.clear();
        start(plugged_in_after(400), default_image(), 0u - wrap_at);
        ASSERT_TRUE(run_to_end());
        finish();
        EXPECT_EQ(u.state, STATE_DONE);
        EXPECT_EQ(trace_text.find("TIMEOUT"), std::string::npos);
        EXPECT_TRUE(flash_holds_image());
    }
}

TEST_F(update_run, ShortValidFrameIsNotTakenForTheVerifyAnswer)
{
    // A duplicate block acknowledgement, late after a resend, lands while the device is still
    // computing its CRC: 11 bytes, valid, but with no CRC field in it.
    device_faults f = plugged_in_after(0);
    f.answer_us = 50000;
    start(f, small_image(4096));
    ASSERT_TRUE(poll_until([this] { return u.state == STATE_AWAIT_VERIFY; }, 20000));
    arrive_at_tool(with_checksum({0x04, 0x2B, 0xF5, 0x08, 0x00, 0x4C, 0x00, 0x04, 0x00}), 0);
    ASSERT_TRUE(run_to_end());
    finish();
    EXPECT_EQ(u.state, STATE_DONE);
    EXPECT_EQ(trace_text.find("CRC FAIL"), std::string::npos);

    // With no answer at all after it, the query goes out again after 5000 ms.
    trace_text.clear();
    start(f, small_image(4096));
    ASSERT_TRUE(poll_until([this] { return u.state == STATE_AWAIT_VERIFY; }, 20000));
    line->device.pending_count = 0; // the device's answer is lost
    arrive_at_tool(with_checksum({0x04, 0x2B, 0xF5, 0x08, 0x00, 0x4C, 0x00, 0x04, 0x00}), 0);
    uint64_t sent = host.write_times_us.back();
    int writes = host.writes;
    ASSERT_TRUE(poll_until([&] { return host.writes > writes; }, 10000));
    EXPECT_GT(host.write_times_us.back() - sent, 5000 * MS);
    finish();
    size_t first = trace_text.find("Verifying address");
    size_t again = trace_text.find("Verifying address", first + 1);
    EXPECT_NE(again, std::string::npos);
    EXPECT_GT(trace_text.find("Remote CRC"), again) << "nothing was taken for the answer before";
}

} // namespace

// A unit's own field (its serial number): the blocks before it go out, the one holding it waits
// with nothing sent until the front end has written the field into the image, and the verify is
// of the image with the field filled in.
TEST_F(update_run, TheBlockHoldingTheUnitsFieldWaitsUntilItIsFilledIn)
{
    start_command_line(plugged_in_after(0), small_image(5 * 1024));
    u.field_offset = 2 * 1024 + 100;
    u.field_length = 4;
    ASSERT_TRUE(poll_until([this] { return u.state == STATE_AWAIT_FIELD; }, 60000));
    EXPECT_EQ(u.offset, 2 * 1024);
    EXPECT_EQ(line->device.stats.blocks, 2u);
    int writes = host.writes;
    for (int k = 0; k < 200; k++)
        poll();
    EXPECT_EQ(host.writes, writes) << "nothing goes out while the field waits";
    EXPECT_EQ(u.state, STATE_AWAIT_FIELD);
    const uint8_t serial[4] = {0xe8, 0x03, 0x00, 0x00};
    memcpy(image.data() + u.field_offset, serial, sizeof serial);
    field_filled(&u);
    ASSERT_TRUE(run_to_end());
    finish();
    EXPECT_EQ(u.state, STATE_DONE);
    EXPECT_TRUE(flash_holds_image());
    EXPECT_EQ(memcmp(line->device.flash + 2 * 1024 + 100, serial, sizeof serial), 0);
    EXPECT_EQ(line->device.stats.blocks, 5u);
}
