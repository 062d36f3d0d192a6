/*
 * Tests how long a reply read may go on waiting: reply_wait_ms takes the read's end rule, when the
 * read began, the frame last sent as kept by keep_sent_frame, the bytes held so far and the
 * current time, and returns the milliseconds still allowed. Each frame gets a real CRC, so whether
 * the held bytes close a frame rests on that check. One table covers the frame and gap rules over
 * echoes, partial answers, noise and answers run together. A second test shows that a frame longer
 * than any request is not kept.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "frame_codec.h"
#include "read_end.h"

// A frame with its CRC-16/MODBUS appended, low byte first.
static std::vector<uint8_t> closed(std::vector<uint8_t> body)
{
    uint16_t crc = crc16(body.data(), (int32_t)body.size());
    body.push_back((uint8_t)(crc & 0xFF));
    body.push_back((uint8_t)(crc >> 8));
    return body;
}

// REQUEST and ANSWER share their first two bytes, 0x04 and 0x2B, and differ at the third, 0xF6
// against 0xF7.
static const std::vector<uint8_t> REQUEST = closed({0x04, 0x2B, 0xF6, 0x08, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00});
// A block's acknowledgement: not the start of the request.
static const std::vector<uint8_t> ANSWER = closed({0x04, 0x2B, 0xF7, 0x08, 0x00, 0x40, 0x00});

static std::vector<uint8_t> joined(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b)
{
    std::vector<uint8_t> all = a;
    all.insert(all.end(), b.begin(), b.end());
    return all;
}

struct wait_case {
    const char *what;
    port_read_end rule;
    std::vector<uint8_t> held; // the bytes the read holds so far
    uint32_t spent_ms;         // since the read began
    uint32_t wait_ms;          // what the rule allows for more
};

TEST(ReadEnd, WaitsForMoreAsEachRuleSays)
{
    // Each half stops short of its frame's CRC, so neither can close. The answer half reaches the
    // 0xF7 and the echo half the 0xF6 that tell them apart.
    const std::vector<uint8_t> half_answer(ANSWER.begin(), ANSWER.begin() + 4);
    const std::vector<uint8_t> half_echo(REQUEST.begin(), REQUEST.begin() + 5);
    // From the rows, the frame rule allows 100 ms in all: 30 ms spent with nothing held leaves 70,
    // and an answer under way keeps the rest of the 100. A closed frame gets 1 ms, the echo of the
    // request gets the full 100 again even at 150 ms spent, and bytes that begin no known frame
    // get the 20 ms gap. Under the gap rule even the whole echo gets only the 10 ms left of 100 at
    // 90 ms spent.
    const wait_case cases[] = {
        {"nothing yet: the rest of the total", READ_END_FRAME, {}, 30, 70},
        {"nothing and the total spent", READ_END_FRAME, {}, 100, 0},
        {"an answer under way: the rest of the total, for a pause inside it", READ_END_FRAME, half_answer, 10, 90},
        {"an answer under way near the total", READ_END_FRAME, half_answer, 95, 5},
        {"an exception answer under way", READ_END_FRAME, {0x04, 0xAB}, 10, 90},
        {"an answer under way under the gap rule: the gap", READ_END_GAP, half_answer, 10, 20},
        {"a frame for another address: the gap", READ_END_FRAME, {0x05, 0x2B, 0xF7}, 10, 20},
        {"a closed frame: a millisecond of quiet", READ_END_FRAME, ANSWER, 10, 1},
        {"a closed frame under the gap rule", READ_END_GAP, ANSWER, 10, 20},
        {"the whole echo: the full time for the answer behind it", READ_END_FRAME, REQUEST, 90, 100},
        {"part of the echo: the full time again, for a pause inside it", READ_END_FRAME, half_echo, 150, 100},
        {"the echo's first byte alone: the gap", READ_END_FRAME, {REQUEST[0]}, 150, 20},
        {"part of the echo under the gap rule: the gap", READ_END_GAP, half_echo, 10, 20},
        {"the echo and the answer: the answer closes alone", READ_END_FRAME, joined(REQUEST, ANSWER), 10, 1},
        {"the echo and part of the answer", READ_END_FRAME, joined(REQUEST, half_answer), 10, 90},
        {"the echo and a stray byte: the gap", READ_END_FRAME, joined(REQUEST, {0x55}), 10, 20},
        {"the echo and noise: the gap", READ_END_FRAME, joined(REQUEST, {0x55, 0x2B}), 10, 20},
        {"an answer that begins like the request closes as a whole", READ_END_FRAME,
         closed(joined(REQUEST, {0x12, 0x34})), 10, 1},
        {"the echo under the gap rule is a frame like any", READ_END_GAP, REQUEST, 90, 10},
        {"line noise that closes no frame", READ_END_FRAME, {0x00, 0xFF, 0x13}, 50, 20},
        // Two answers run together (two probes out before a read), or noise ahead of one: the
        // whole answer at the end closes the read.
        {"two answers run together: the second closes", READ_END_FRAME, joined(ANSWER, ANSWER), 10, 1},
        {"a stray byte, then an answer", READ_END_FRAME, joined({0x55}, ANSWER), 10, 1},
        {"an answer, then part of another: under way", READ_END_FRAME, joined(ANSWER, half_answer), 10, 90},
    };
    for (const wait_case &c : cases) {
        // Each row starts from a fresh copy of REQUEST as the frame last sent, which the echo rows
        // compare the held bytes against.
        sent_frame sent;
        keep_sent_frame(&sent, REQUEST.data(), (int32_t)REQUEST.size());
        const uint32_t begun = 4000000000u; // the 32-bit clock wraps within the read
        reply_read r = {c.rule, begun};
        EXPECT_EQ(reply_wait_ms(&r, &sent, c.held.data(), (int32_t)c.held.size(), begun + c.spent_ms), c.wait_ms)
            << c.what;
    }
}

TEST(ReadEnd, KeepsNoFrameLongerThanAnyRequest)
{
    std::vector<uint8_t> too_long(LONGEST_REQUEST_LENGTH + 1, 0x55);
    sent_frame sent;
    keep_sent_frame(&sent, REQUEST.data(), (int32_t)REQUEST.size());
    // One byte past LONGEST_REQUEST_LENGTH, the second call drops what was kept instead of leaving
    // the earlier REQUEST in place, so the length reads 0.
    keep_sent_frame(&sent, too_long.data(), (int32_t)too_long.size());
    EXPECT_EQ(sent.length, 0);
    // With no frame kept, the request's bytes coming back are a frame like any other.
    reply_read r = {READ_END_FRAME, 0};
    // The same bytes get 1 ms here, against the 100 ms the table gives them while they match the
    // kept frame.
    EXPECT_EQ(reply_wait_ms(&r, &sent, REQUEST.data(), (int32_t)REQUEST.size(), 10), 1u);
}
