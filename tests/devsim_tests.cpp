// The simulated device: its answers, its resynchronisation, its faults, the virtual line's
// timing and read timeouts, and the devsim program on a real pseudo-terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "device_model.h"
#include "virtual_line.h"

namespace {

typedef std::vector<uint8_t> bytes;

const uint32_t BASE = DEVICE_FLASH_BASE;

// Appends the CRC-16 of every byte so far, low byte first, so the frame ends as frame_valid
// expects. The frame is taken by value and returned, so the caller's vector is left as it was.
bytes with_crc(bytes frame)
{
    uint16_t crc = device_crc16(frame.data(), (int32_t)frame.size());
    frame.push_back((uint8_t)crc);
    frame.push_back((uint8_t)(crc >> 8));
    return frame;
}

// Writes v most significant byte first. Shift 24 takes bits 31..24, then 16, 8 and 0, so four
// bytes are appended.
void put32(bytes *b, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        b->push_back((uint8_t)(v >> shift));
}

// Builds a 13-byte CRC query: unit, two fixed bytes, a 4-byte big-endian address, a 4-byte
// big-endian length, then the 2-byte CRC. A 4-byte query at BASE is what the device counts as a
// probe rather than a query. Unit defaults to 4, the unit the device answers.
bytes query(uint32_t address, uint32_t length, uint8_t unit = 4)
{
    bytes f = {unit, 0x2B, 0xF6};
    put32(&f, address);
    put32(&f, length);
    return with_crc(f);
}

// Builds a block write: 9 header bytes (unit, two fixed bytes, address, then the data length as
// two big-endian bytes), the data, and the CRC. With 1024 data bytes that is 1035 bytes in all.
// The length keeps only its low 16 bits.
bytes block(uint32_t address, const bytes &data)
{
    bytes f = {4, 0x2B, 0xF5};
    put32(&f, address);
    f.push_back((uint8_t)(data.size() >> 8));
    f.push_back((uint8_t)data.size());
    f.insert(f.end(), data.begin(), data.end());
    return with_crc(f);
}

// The 5-byte reset request: header and CRC, no payload.
bytes reset_frame()
{
    return with_crc({4, 0x2B, 0xF7});
}

// Rejects anything shorter than 4 bytes, so there is always at least one byte in front of the two
// CRC bytes checked. The trailing CRC is compared low byte first, matching with_crc.
bool frame_valid(const uint8_t *b, int32_t n)
{
    if (n < 4)
        return false;
    uint16_t crc = device_crc16(b, n - 2);
    return b[n - 2] == (uint8_t)crc && b[n - 1] == (uint8_t)(crc >> 8);
}

bool frame_valid(const bytes &b)
{
    return frame_valid(b.data(), (int32_t)b.size());
}

// A fixed pattern, (i * 7 + 3) mod 256, so every run writes and checks the same bytes. Its CRC is
// compared against that of erased flash (all 0xFF) when telling written flash from blank.
bytes test_data(int n)
{
    bytes data;
    for (int i = 0; i < n; i++)
        data.push_back((uint8_t)(i * 7 + 3));
    return data;
}

// Heap-allocates the model, which can be large, and initialises it from faults. The unique_ptr
// frees it when the test ends.
std::unique_ptr<device_model> make_device(const device_faults &faults)
{
    std::unique_ptr<device_model> d(new device_model);
    device_init(d.get(), &faults, 0);
    return d;
}

// Delivers the whole frame to the device at one instant, at_us. Wire time only comes in through
// the virtual line further down.
void send(device_model *d, const bytes &frame, uint64_t at_us)
{
    device_receive(d, frame.data(), (int32_t)frame.size(), at_us);
}

// One reply copied out of a device_reply: when it is ready, which request kind it answers (0 for
// echoed bytes), its bytes as an owned vector, and any hold.
struct taken {
    uint64_t ready_us;
    uint8_t answers;
    bytes frame;
    uint32_t hold_us;
};

// Drains every reply the device has ready by until_us, in the order device_take_reply gives them.
// Replies due later stay queued.
std::vector<taken> take_all(device_model *d, uint64_t until_us)
{
    std::vector<taken> out;
    device_reply r;
    while (device_take_reply(d, until_us, &r))
        out.push_back({r.ready_us, r.answers, bytes(r.bytes, r.bytes + r.length), r.hold_us});
    return out;
}

TEST(DeviceModel, ChecksumMatchesTheFramesTheToolSends)
{
    // The nine ASCII digits are the standard check string for CRC-16/MODBUS. Pinning its check
    // value, then whole frames, ties the model's CRC to what the tool sends byte for byte.
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(device_crc16(check, 9), 0x4B37);
    EXPECT_EQ(query(BASE, 4), (bytes{0x04, 0x2B, 0xF6, 0x08, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x04, 0x42, 0x5A}));
    EXPECT_EQ(query(BASE, 0x1C400),
              (bytes{0x04, 0x2B, 0xF6, 0x08, 0x00, 0x40, 0x00, 0x00, 0x01, 0xC4, 0x00, 0x40, 0x99}));
    EXPECT_EQ(reset_frame(), (bytes{0x04, 0x2B, 0xF7, 0x6F, 0x77}));
}

// Four requests are sent before any reply is taken, so each one's ready time shows its own work
// time. Probe at 1000 plus answer_us 700 gives 1700. Block at 2000 plus program_us_per_block 3000
// gives 5000. Query at 10000 plus 700 gives 10700.
TEST(DeviceModel, AnswersEachRequestInItsOwnLayoutAfterItsWorkTime)
{
    device_faults faults;
    device_default_faults(&faults);
    faults.answer_us = 700;
    faults.program_us_per_block = 3000;
    auto d = make_device(faults);
    bytes data = test_data(1024);
    const uint32_t second_page = BASE + 1024;

    send(d.get(), query(BASE, 4), 1000);
    send(d.get(), block(second_page, data), 2000);
    send(d.get(), query(second_page, 1024), 10000);
    send(d.get(), reset_frame(), 20000);
    // device_next_ready reports the earliest queued reply, the probe's, before anything is taken.
    EXPECT_EQ(device_next_ready(d.get()), 1700u);
    std::vector<taken> r = take_all(d.get(), 100000);
    ASSERT_EQ(r.size(), 4u);

    const uint8_t erased[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    // A probe of blank flash shows the CRC of four 0xFF bytes. Inside the reply, that CRC is
    // written high byte first, unlike the frame's own trailing CRC.
    uint16_t erased_crc = device_crc16(erased, 4);
    EXPECT_EQ(r[0].ready_us, 1700u);
    EXPECT_EQ(r[0].frame, with_crc({4, 0x2B, 0xF6, 0x08, 0x00, 0x40, 0x00, 0, 0, 0, 4, (uint8_t)(erased_crc >> 8),
                                    (uint8_t)erased_crc}));
    EXPECT_EQ(r[1].ready_us, 5000u);
    // A block acknowledgement echoes the address and length (0x0400) with no data: 9 bytes plus
    // CRC.
    EXPECT_EQ(r[1].frame, with_crc({4, 0x2B, 0xF5, 0x08, 0x00, 0x44, 0x00, 0x04, 0x00}));
    uint16_t data_crc = device_crc16(data.data(), 1024);
    EXPECT_EQ(r[2].ready_us, 10700u);
    // A query answer is 15 bytes: 11 echoed request bytes, the range CRC at bytes 11 and 12 high
    // byte first, then the frame CRC.
    ASSERT_EQ(r[2].frame.size(), 15u);
    EXPECT_EQ(r[2].frame[11], data_crc >> 8);
    EXPECT_EQ(r[2].frame[12], data_crc & 0xFF);
    EXPECT_TRUE(frame_valid(r[2].frame));
    EXPECT_EQ(r[3].frame, reset_frame());
    // A reset is answered with the same 5 bytes as the request, and is tagged DEVICE_MEI_RESET.
    EXPECT_EQ(r[3].answers, DEVICE_MEI_RESET);

    EXPECT_EQ(memcmp(d->flash + 1024, data.data(), 1024), 0);
    EXPECT_EQ(d->flash[0], 0xFF);
    // highest_written is an offset past the last written byte: the block at offset 1024 of 1024
    // bytes ends at 2048. The probe counts as a probe, not a query, so both counters read 1.
    EXPECT_EQ(d->stats.highest_written, 2048u);
    EXPECT_EQ(d->stats.probes, 1u);
    EXPECT_EQ(d->stats.blocks, 1u);
    EXPECT_EQ(d->stats.queries, 1u);
    EXPECT_EQ(d->stats.resets, 1u);
    EXPECT_EQ(d->stats.replies_sent, 4u);
    EXPECT_EQ(d->stats.bad_frames + d->stats.noise_bytes, 0u);

    // The same block at the same address a second time is counted as a rewrite, not as a new
    // write.
    send(d.get(), block(second_page, data), 200000);
    take_all(d.get(), 300000);
    EXPECT_EQ(d->stats.rewrites, 1u);
}

// One way a line can go wrong before a good probe, and the bad-frame and noise-byte counts the
// device must report for it.
struct resync_case {
    const char *what;
    bytes before;
    // The gap lets a cut-short request time out before the probe comes. It is 0 where the probe
    // follows at once.
    uint64_t gap_us; // silence between the bytes before and the probe
    uint32_t bad_frames;
    uint32_t noise_bytes;
};

bytes with_last_byte_flipped(bytes b)
{
    b.back() ^= 0x01;
    return b;
}

// Declares 2048 data bytes but carries no data and no CRC, so only these 9 bytes ever arrive.
bytes impossible_block_header()
{
    bytes f = {4, 0x2B, 0xF5, 0x08, 0x00, 0x40, 0x00, 0x08, 0x00}; // 2048 data bytes
    return f;
}

TEST(DeviceModel, ResynchronisesOnTheNextRequestAfterAnythingElse)
{
    // Expected counts, traced from the cases. Six garbage bytes are all noise. A 13-byte query
    // with a bad CRC is one bad frame with 12 of its bytes as noise. The other unit's query and
    // the out-of-range requests are whole frames rejected as one bad frame each. The impossible
    // header is one bad frame plus 8 noise bytes. The 11 cut-short bytes become noise once 60 ms
    // of silence passes.
    const resync_case cases[] = {
        {"line garbage", {0x55, 0xAA, 0x04, 0x2B, 0x00, 0x13}, 0, 0, 6},
        {"bad checksum", with_last_byte_flipped(query(BASE, 4)), 0, 1, 12},
        {"other unit", query(BASE, 4, 5), 0, 1, 0},
        {"block length over 1024", impossible_block_header(), 0, 1, 8},
        {"block outside the flash", block(BASE - 1024, test_data(16)), 0, 1, 0},
        {"query outside the flash", query(BASE, DEVICE_FLASH_SIZE + 1), 0, 1, 0},
        {"request cut short, then silence", bytes{4, 0x2B, 0xF5, 0x08, 0x00, 0x40, 0x00, 0x04, 0x00, 1, 2}, 60000, 0,
         11},
    };
    // A fresh device for each case keeps counters from leaking between cases. Exactly one reply,
    // the probe's 15-byte answer, shows the device found the next request's start after whatever
    // came before.
    for (const resync_case &c : cases) {
        SCOPED_TRACE(c.what);
        device_faults faults;
        device_default_faults(&faults);
        auto d = make_device(faults);
        send(d.get(), c.before, 1000);
        send(d.get(), query(BASE, 4), 1000 + c.gap_us);
        std::vector<taken> r = take_all(d.get(), UINT64_MAX);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].frame.size(), 15u);
        EXPECT_EQ(r[0].frame[2], 0xF6);
        EXPECT_TRUE(frame_valid(r[0].frame));
        EXPECT_EQ(d->stats.probes, 1u);
        EXPECT_EQ(d->stats.bad_frames, c.bad_frames);
        EXPECT_EQ(d->stats.noise_bytes, c.noise_bytes);
    }
}

TEST(DeviceModel, AnswersOnlyInsideTheFlashItWasGiven)
{
    // Covers both the build's flash and a smaller one, at the last in-range byte and one past it.
    // Blocks that start inside but run over the end are covered too.
    const uint32_t K = 1024;
    const struct {
        const char *what;
        uint32_t flash_size; // 0: the build's, DEVICE_FLASH_SIZE
        bytes request;
        bool answered;
    } cases[] = {
        {"the last block of the build's flash", 0, block(BASE + DEVICE_FLASH_SIZE - K, test_data(1024)), true},
        {"a block just past the build's flash", 0, block(BASE + DEVICE_FLASH_SIZE, test_data(1024)), false},
        {"the last block of a 64 KiB flash", 64 * K, block(BASE + 63 * K, test_data(1024)), true},
        {"a block just past a 64 KiB flash", 64 * K, block(BASE + 64 * K, test_data(1024)), false},
        {"a block running over the end of a 64 KiB flash", 64 * K, block(BASE + 64 * K - 16, test_data(32)), false},
        {"a query of all of a 64 KiB flash", 64 * K, query(BASE, 64 * K), true},
        {"a query one byte past a 64 KiB flash", 64 * K, query(BASE, 64 * K + 1), false},
    };
    // A request outside the configured flash must yield no reply and one bad frame. A request
    // inside it yields one reply and no bad frame.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        device_faults faults;
        device_default_faults(&faults);
        faults.flash_size = c.flash_size;
        auto d = make_device(faults);
        send(d.get(), c.request, 1000);
        std::vector<taken> r = take_all(d.get(), UINT64_MAX);
        EXPECT_EQ(r.size(), c.answered ? 1u : 0u);
        EXPECT_EQ(d->stats.bad_frames, c.answered ? 0u : 1u);
    }
}

// The unit's ID answers CRC queries of any range inside it, and nothing reaching out of it;
// none at all without an ID. Catches a query bound to the flash, or an ID range off by one.
TEST(DeviceModel, AnswersQueriesInsideItsUnitIdOnly)
{
    // Queries here target the unit ID range, not the flash.
    const uint32_t ID = DEVICE_UNIT_ID_ADDRESS;
    const struct {
        const char *what;
        bool no_unit_id;
        uint32_t address, length;
        bool answered;
    } cases[] = {
        {"the whole ID", false, ID, DEVICE_UNIT_ID_LENGTH, true},
        {"its last two bytes", false, ID + DEVICE_UNIT_ID_LENGTH - 2, 2, true},
        {"one byte past it", false, ID + DEVICE_UNIT_ID_LENGTH - 1, 2, false},
        {"one byte before it", false, ID - 1, 2, false},
        {"no ID", true, ID, 2, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        device_faults faults;
        device_default_faults(&faults);
        // A fixed seed makes the expected ID reproducible with device_unit_id below.
        faults.seed = 21;
        faults.no_unit_id = c.no_unit_id;
        auto d = make_device(faults);
        send(d.get(), query(c.address, c.length), 1000);
        std::vector<taken> r = take_all(d.get(), UINT64_MAX);
        ASSERT_EQ(r.size(), c.answered ? 1u : 0u);
        if (!c.answered)
            continue;
        uint8_t id[DEVICE_UNIT_ID_LENGTH];
        // The first unit of a device is number 1, so its ID is rebuilt from seed 21 and unit 1.
        device_unit_id(21, 1, id);
        // The expected CRC covers just the queried slice of the ID, starting at the query address
        // minus the ID's start. For the last-two-bytes case that is offset DEVICE_UNIT_ID_LENGTH -
        // 2, length 2.
        uint16_t crc = device_crc16(id + (c.address - ID), (int32_t)c.length);
        EXPECT_EQ(r[0].frame[11] << 8 | r[0].frame[12], crc);
    }
}

// No two units of a line share an ID, whatever the seed: catches an ID made from the seed alone.
TEST(DeviceModel, GivesEachUnitItsOwnId)
{
    // For each seed, 4096 unit numbers are checked; the set's insert fails on the first repeated
    // ID and names the seed and unit.
    for (uint32_t seed : {0u, 1u, 77u}) {
        std::set<bytes> seen;
        for (uint32_t unit = 1; unit <= 4096; unit++) {
            uint8_t id[DEVICE_UNIT_ID_LENGTH];
            device_unit_id(seed, unit, id);
            EXPECT_TRUE(seen.insert(bytes(id, id + DEVICE_UNIT_ID_LENGTH)).second) << "seed " << seed << " unit " << unit;
        }
    }
}

TEST(DeviceModel, KeepsSilentUntilPluggedInOrProbedEnough)
{
    // The device stays unplugged for 150 ms and, once plugged in, still ignores its first 2
    // probes. Probes go every 100 ms starting at 1 ms.
    device_faults faults;
    device_default_faults(&faults);
    faults.plug_in_delay_ms = 150;
    faults.plug_in_after_probes = 2;
    auto d = make_device(faults);
    for (uint64_t t = 0; t < 6; t++)
        send(d.get(), query(BASE, 4), 1000 + t * 100000);
    // Probes at 1 and 101 ms are not heard, those at 201 and 301 ms are ignored.
    std::vector<taken> r = take_all(d.get(), UINT64_MAX);
    ASSERT_EQ(r.size(), 2u);
    // The first answer is ready at exactly 401 ms, the time its probe was sent, so default faults
    // add no answer delay. probes counts 4 because the two sent before plug-in were not heard at
    // all.
    EXPECT_EQ(r[0].ready_us, 401000u);
    EXPECT_EQ(d->stats.probes, 4u);
}

// One standard exchange: probe, block, verify of that block, reset; what a fault makes of it.
struct exchange {
    std::vector<bytes> requests;
    std::vector<uint64_t> times;
    std::vector<taken> replies;
    std::vector<taken> clean; // the same exchange without faults
    device_stats stats;
    // Byte 10 of flash after the faulted run; the stuck-byte case targets this offset.
    uint8_t flash_byte_10;
};

const uint64_t EXCHANGE_END_US = 20000000; // well past the late acknowledgement

// Runs the same four requests at the same times twice, first with faults and then with defaults.
// The clean replies can then be compared index by index with the faulted ones. Replies are taken
// up to EXCHANGE_END_US, so a late acknowledgement still lands.
exchange run_exchange(const device_faults &faults)
{
    exchange e;
    bytes data = test_data(1024);
    e.requests = {query(BASE, 4), block(BASE, data), query(BASE, 1024), reset_frame()};
    e.times = {1000, 10000, 200000, 300000};
    device_faults none;
    device_default_faults(&none);
    for (int pass = 0; pass < 2; pass++) {
        auto d = make_device(pass == 0 ? faults : none);
        for (size_t i = 0; i < e.requests.size(); i++)
            send(d.get(), e.requests[i], e.times[i]);
        std::vector<taken> r = take_all(d.get(), EXCHANGE_END_US);
        if (pass == 0) {
            e.replies = r;
            e.stats = d->stats;
            e.flash_byte_10 = d->flash[10];
        } else {
            e.clean = r;
        }
    }
    return e;
}

// One fault case: set turns the fault on over the defaults, check asserts on the resulting
// exchange.
struct fault_case {
    const char *what;
    void (*set)(device_faults *f);
    void (*check)(const exchange &e);
};

// Counts replies that answer a request (answers non-zero, so echoed bytes are left out) and carry
// a correct CRC.
int count_valid(const exchange &e)
{
    int n = 0;
    for (const taken &t : e.replies)
        n += t.answers != 0 && frame_valid(t.frame);
    return n;
}

// When each byte of line noise was ready to go out.
std::vector<uint64_t> noise_times(const exchange &e)
{
    std::vector<uint64_t> at;
    for (const taken &t : e.replies)
        if (t.answers == DEVICE_LINE_NOISE)
            at.push_back(t.ready_us);
    return at;
}

TEST(DeviceModel, EachFaultVisiblyActs)
{
    // Each case turns on one fault at full rate and checks a sign that only that fault could
    // leave.
    const fault_case cases[] = {
        {"none", [](device_faults *) {},
         [](const exchange &e) {
             EXPECT_EQ(e.replies.size(), 4u);
             EXPECT_EQ(count_valid(e), 4);
         }},
        {"drop", [](device_faults *f) { f->drop_rate = 1.0; },
         [](const exchange &e) {
             EXPECT_TRUE(e.replies.empty());
             EXPECT_EQ(e.stats.replies_dropped, 4u);
         }},
        {"corrupt", [](device_faults *f) { f->corrupt_rate = 1.0; },
         [](const exchange &e) {
             ASSERT_EQ(e.replies.size(), 4u);
             EXPECT_EQ(count_valid(e), 0);
             // A corrupted reply keeps its length, and exactly one bit differs from the clean
             // reply, counted by popcount of the XOR byte by byte.
             for (size_t i = 0; i < 4; i++) {
                 ASSERT_EQ(e.replies[i].frame.size(), e.clean[i].frame.size());
                 int flipped = 0;
                 for (size_t k = 0; k < e.clean[i].frame.size(); k++)
                     flipped += __builtin_popcount(e.replies[i].frame[k] ^ e.clean[i].frame[k]);
                 EXPECT_EQ(flipped, 1);
             }
             EXPECT_EQ(e.stats.replies_corrupted, 4u);
         }},
        {"noise", [](device_faults *f) { f->noise_rate = 1.0; },
         [](const exchange &e) {
             ASSERT_EQ(e.replies.size(), 4u);
             EXPECT_EQ(count_valid(e), 0);
             // Noise is 1 to 8 extra bytes put in front. Stripping them leaves the clean frame
             // unchanged, which is why no reply still validates as a whole.
             for (size_t i = 0; i < 4; i++) {
                 size_t extra = e.replies[i].frame.size() - e.clean[i].frame.size();
                 EXPECT_GE(extra, 1u);
                 EXPECT_LE(extra, 8u);
                 EXPECT_EQ(bytes(e.replies[i].frame.begin() + (long)extra, e.replies[i].frame.end()),
                           e.clean[i].frame);
             }
         }},
        {"late block acknowledgement", [](device_faults *f) { f->late_rate = 1.0; },
         [](const exchange &e) {
             ASSERT_EQ(e.replies.size(), 4u);
             // The block acknowledgement is held back so it comes after the later verify and reset
             // answers. It is ready 5.5 s after the block was sent at 10 ms.
             EXPECT_EQ(e.replies.back().answers, DEVICE_MEI_BLOCK);
             EXPECT_EQ(e.replies.back().ready_us, e.times[1] + 5500000u);
             EXPECT_EQ(e.stats.replies_late, 1u);
         }},
        {"echo", [](device_faults *f) { f->echo = true; },
         [](const exchange &e) {
             bytes echoed, sent;
             for (const bytes &r : e.requests)
                 sent.insert(sent.end(), r.begin(), r.end());
             size_t answers = 0;
             // Echoed bytes have answers == 0. Joined in order they must equal every request sent,
             // with each of the four answers still present.
             for (const taken &t : e.replies) {
                 if (t.answers == 0)
                     echoed.insert(echoed.end(), t.frame.begin(), t.frame.end());
                 else
                     answers++;
             }
             EXPECT_EQ(echoed, sent);
             EXPECT_EQ(answers, 4u);
             // The echo is ready at the very instant the probe was sent, ahead of the probe's
             // answer.
             EXPECT_EQ(e.replies[0].answers, 0); // the probe's echo comes before its answer
             EXPECT_EQ(e.replies[0].ready_us, e.times[0]);
         }},
        {"echo held back once inside each request long enough",
         [](device_faults *f) {
             f->echo = true;
             f->echo_hold_us = 30000;
         },
         [](const exchange &e) {
             // Only the block request is longer than 64 bytes: its echo comes back as 64 bytes,
             // then the rest after the hold; every byte still comes back once, in order.
             bytes echoed, sent;
             for (const bytes &r : e.requests)
                 sent.insert(sent.end(), r.begin(), r.end());
             // Records how many echoed bytes came before each held piece. 13 + 64 means the hold
             // falls after the 13-byte probe's echo and the first 64 bytes of the block's echo.
             std::vector<size_t> held_at;
             for (const taken &t : e.replies) {
                 if (t.answers != 0)
                     continue;
                 if (t.hold_us > 0) {
                     EXPECT_EQ(t.hold_us, 30000u);
                     held_at.push_back(echoed.size());
                 }
                 echoed.insert(echoed.end(), t.frame.begin(), t.frame.end());
             }
             EXPECT_EQ(echoed, sent);
             EXPECT_EQ(held_at, std::vector<size_t>{13u + 64u});
         }},
        {"stray byte before each answer but the probe's", [](device_faults *f) { f->stray_before_us = 40000; },
         [](const exchange &e) {
             // Seven replies: the probe's clean answer, then a one-byte stray and the clean answer
             // for each of the other three requests. The stray comes 40 ms before its answer,
             // which may push the answer past its clean time.
             ASSERT_EQ(e.replies.size(), 7u);
             EXPECT_EQ(e.replies[0].frame, e.clean[0].frame);
             for (size_t i = 1; i < 4; i++) {
                 // Stray i sits at 2i-1 and its answer at 2i, for i = 1..3.
                 const taken &stray = e.replies[2 * i - 1], &answer = e.replies[2 * i];
                 EXPECT_EQ(stray.answers, DEVICE_LINE_NOISE);
                 EXPECT_EQ(stray.frame.size(), 1u);
                 EXPECT_EQ(answer.frame, e.clean[i].frame);
                 EXPECT_EQ(answer.ready_us - stray.ready_us, 40000u);
                 EXPECT_GE(answer.ready_us, e.clean[i].ready_us);
             }
             EXPECT_EQ(e.stats.line_noise_bytes, 3u);
         }},
        {"noise byte every 100 ms", [](device_faults *f) { f->noise_period_us = 100000; },
         [](const exchange &e) {
             std::vector<uint64_t> noise_at = noise_times(e);
             // Over the 20 s run, bytes every 100 ms with up to 10% jitter give between
             // 20000000/110000 = 181 and 20000000/90000 = 222 bytes. The first comes at exactly
             // 100 ms, and no gap falls outside 90 to 110 ms.
             ASSERT_GE(noise_at.size(), EXCHANGE_END_US / 110000);
             ASSERT_LE(noise_at.size(), EXCHANGE_END_US / 90000);
             EXPECT_EQ(noise_at[0], 100000u);
             for (size_t i = 1; i < noise_at.size(); i++) {
                 EXPECT_GE(noise_at[i] - noise_at[i - 1], 90000u);
                 EXPECT_LE(noise_at[i] - noise_at[i - 1], 110000u);
             }
             // Timed noise goes out as its own replies, so all four answers stay intact.
             EXPECT_EQ(count_valid(e), 4);
             EXPECT_EQ(e.stats.replies_sent, 4u);
         }},
        // A source on its own clock: the tool's resends can lock to it.
        {"noise byte every 100 ms exactly", [](device_faults *f) { f->noise_period_us = 100000; f->noise_exact = true; },
         [](const exchange &e) {
             std::vector<uint64_t> noise_at = noise_times(e);
             // With no jitter there are exactly 20000000/100000 = 200 bytes, the n-th at n × 100
             // ms.
             ASSERT_EQ(noise_at.size(), EXCHANGE_END_US / 100000);
             for (size_t i = 0; i < noise_at.size(); i++)
                 EXPECT_EQ(noise_at[i], 100000u * (i + 1));
             EXPECT_EQ(count_valid(e), 4);
         }},
        {"0x00 bytes after each answer", [](device_faults *f) { f->zeros_after = 3; },
         [](const exchange &e) {
             ASSERT_EQ(e.replies.size(), 4u);
             for (size_t i = 0; i < 4; i++) {
                 // Each answer is its clean frame followed by exactly three 0x00 bytes.
                 bytes expected = e.clean[i].frame;
                 expected.insert(expected.end(), 3, 0x00);
                 EXPECT_EQ(e.replies[i].frame, expected);
             }
             EXPECT_EQ(count_valid(e), 4) << "trailing zeros keep a CRC-16/MODBUS frame valid";
         }},
        {"echo with no device behind it", [](device_faults *f) { f->echo = true; f->absent = true; },
         [](const exchange &e) {
             // With no device behind the echo, everything that comes back is an echo (answers 0).
             // Its total, 13 + 1035 + 13 + 5 = 1066, is the sum of the four request lengths. No
             // request is counted and flash byte 10 stays erased.
             size_t echoed = 0;
             for (const taken &t : e.replies) {
                 EXPECT_EQ(t.answers, 0);
                 echoed += t.frame.size();
             }
             EXPECT_EQ(echoed, 13u + 1035u + 13u + 5u);
             EXPECT_EQ(e.stats.probes + e.stats.blocks + e.stats.queries + e.stats.resets, 0u);
             EXPECT_EQ(e.flash_byte_10, 0xFF);
         }},
        {"stuck flash byte", [](device_faults *f) { f->stuck_offset = 10; },
         [](const exchange &e) {
             // The byte written at offset 10 never changes from 0xFF. The verify answer is still a
             // valid frame, but its CRC differs from the clean run's.
             EXPECT_EQ(e.flash_byte_10, 0xFF);
             ASSERT_EQ(e.replies.size(), 4u);
             EXPECT_EQ(count_valid(e), 4);
             EXPECT_NE(e.replies[2].frame, e.clean[2].frame);
         }},
    };
    for (const fault_case &c : cases) {
        SCOPED_TRACE(c.what);
        device_faults faults;
        device_default_faults(&faults);
        // Seed 0 for every case makes the rate-driven faults repeat from run to run.
        faults.seed = 0;
        c.set(&faults);
        c.check(run_exchange(faults));
    }
}

// With 4-byte chunks and a 9 ms gap, byte k (counted from 1) waits ((k - 1) / 4) × 9000 us. Bytes
// 1-4 wait 0, bytes 5-8 wait 9000 and bytes 9-12 wait 18000. The zeroed echo reply has answers 0,
// and noise is tagged DEVICE_LINE_NOISE; neither ever pauses.
TEST(DeviceModel, AnswersInChunksPauseBetweenChunksOnly)
{
    device_faults faults;
    device_default_faults(&faults);
    faults.chunk_bytes = 4;
    faults.chunk_gap_us = 9000;
    auto d = make_device(faults);
    device_reply answer = {}, echo = {}, noise = {};
    answer.answers = DEVICE_MEI_BLOCK;
    noise.answers = DEVICE_LINE_NOISE;
    const struct {
        int32_t k;
        uint64_t pause;
    } cases[] = {{1, 0}, {4, 0}, {5, 9000}, {8, 9000}, {9, 18000}, {11, 18000}};
    for (const auto &c : cases) {
        EXPECT_EQ(device_chunk_pause_us(d.get(), &answer, c.k), c.pause) << "byte " << c.k;
        EXPECT_EQ(device_chunk_pause_us(d.get(), &echo, c.k), 0u) << "an echo is the tool's own bytes";
        EXPECT_EQ(device_chunk_pause_us(d.get(), &noise, c.k), 0u);
    }
}

// Drop, noise and corrupt at 30% each, so which replies are hit depends on the seed alone.
TEST(DeviceModel, SameSeedSameFaults)
{
    device_faults faults;
    device_default_faults(&faults);
    faults.drop_rate = 0.3;
    faults.noise_rate = 0.3;
    faults.corrupt_rate = 0.3;
    int differing_seeds = 0;
    for (uint32_t seed = 0; seed < 8; seed++) {
        faults.seed = seed;
        exchange a = run_exchange(faults);
        exchange b = run_exchange(faults);
        // Two runs with the same seed must give the same replies, frame for frame.
        ASSERT_EQ(a.replies.size(), b.replies.size());
        for (size_t i = 0; i < a.replies.size(); i++)
            EXPECT_EQ(a.replies[i].frame, b.replies[i].frame);
        faults.seed = seed + 100;
        exchange c = run_exchange(faults);
        // A seed 100 further on counts as differing if its reply count or its noisy-reply count
        // differs. At least one of the eight pairs must differ, which shows the seed is used at
        // all.
        differing_seeds += c.replies.size() != a.replies.size() || c.stats.replies_noisy != a.stats.replies_noisy;
    }
    EXPECT_GT(differing_seeds, 0);
}

// A line of units: timed requests, what each one gets, and how each unit ended.
enum { SILENT, ANSWERED, BLANK, WRITTEN, DAMAGED };

struct step {
    uint64_t at_ms;
    bytes request;
    int expect; // a query's answer shows the CRC of blank flash, of the data written, or neither
};

// Probe, a block of data at the base, a verify of it and, when `reset`, a reset.
void update_unit(std::vector<step> *s, uint64_t at_ms, int verify, bool reset)
{
    s->push_back({at_ms, query(BASE, 4), BLANK});
    s->push_back({at_ms + 10, block(BASE, test_data(1024)), ANSWERED});
    s->push_back({at_ms + 200, query(BASE, 1024), verify});
    if (reset)
        s->push_back({at_ms + 300, reset_frame(), ANSWERED});
}

void probe_at(std::vector<step> *s, uint64_t at_ms, int expect)
{
    s->push_back({at_ms, query(BASE, 4), expect});
}

// The CRC a query answer reports, stored high byte first at bytes 11 and 12.
uint16_t shown_crc(const bytes &answer)
{
    return (uint16_t)((answer[11] << 8) | answer[12]);
}

// A line-of-units scenario. units 0 leaves the line open-ended, and failing_unit 0 means no unit
// fails. in_ms lists when each ended unit went in, then the unit still in, if any.
struct unit_line_case {
    const char *what;
    uint32_t swap_ms, units, failing_unit;
    void (*script)(std::vector<step> *s);
    const char *outcomes;        // of the units taken out, in order
    std::vector<uint64_t> in_ms; // when each unit was put in, the one still in included
};

TEST(DeviceModel, PlaysALineOfUnits)
{
    // Worked timings for the first case. The reset at 300 ms takes unit 1 out, and a 1000 ms swap
    // puts unit 2 in at 1300 ms, so probes at 800 and 1250 ms hear nothing. Unit 2's reset at 1700
    // ms brings unit 3 in at 2700 ms.
    const unit_line_case cases[] = {
        {"three units with a swap gap, each with its own blank flash", 1000, 0, 0,
         [](std::vector<step> *s) {
             update_unit(s, 0, WRITTEN, true); // reset at 300 ms: out; the next one in at 1300 ms
             probe_at(s, 800, SILENT);
             probe_at(s, 1250, SILENT);
             update_unit(s, 1400, WRITTEN, true);
             probe_at(s, 2600, SILENT);
             update_unit(s, 2800, WRITTEN, true);
         },
         "verified verified verified", {0, 1300, 2700, 4100}},
        {"a failing unit answers while the tool works on it, then is taken out", 1000, 0, 2,
         [](std::vector<step> *s) {
             update_unit(s, 0, WRITTEN, true);
             update_unit(s, 1400, DAMAGED, false); // its verify at 1600 ms: out at 2600 ms
             probe_at(s, 2500, ANSWERED);
             probe_at(s, 2700, SILENT);
             probe_at(s, 3500, SILENT);
             update_unit(s, 3700, WRITTEN, true);
         },
         "verified failed verified", {0, 1300, 3600, 5000}},
        {"--units 2 ends the line after the second unit", 500, 2, 0,
         [](std::vector<step> *s) {
             update_unit(s, 0, WRITTEN, true);
             update_unit(s, 900, WRITTEN, true);
             probe_at(s, 2000, SILENT);
             probe_at(s, 9000, SILENT);
         },
         "verified verified", {0, 800}},
    };
    const bytes data = test_data(1024);
    for (const unit_line_case &c : cases) {
        SCOPED_TRACE(c.what);
        device_faults faults;
        device_default_faults(&faults);
        // Every request is answered at once in this mode, which the matching by ready time below
        // relies on.
        faults.unit_line = true;
        faults.swap_ms = c.swap_ms;
        faults.units = c.units;
        if (c.failing_unit) {
            faults.failing_units[0] = c.failing_unit;
            faults.failing_count = 1;
        }
        std::vector<step> script;
        c.script(&script);
        auto d = make_device(faults);
        std::vector<taken> replies;
        // Takes the replies ready at each step's own send time before the next step. Each reply is
        // then tied to the request that caused it, and the clock moves forward step by step.
        for (const step &s : script) {
            send(d.get(), s.request, s.at_ms * 1000);
            for (const taken &t : take_all(d.get(), s.at_ms * 1000))
                replies.push_back(t);
        }
        // Runs the clock 3 s past the last step so pending take-outs and swaps complete before the
        // units are inspected.
        device_advance(d.get(), (script.back().at_ms + 3000) * 1000);

        // Answers come at once, so each one is ready when its request arrived.
        for (const step &s : script) {
            SCOPED_TRACE(s.at_ms);
            std::vector<taken> got;
            for (const taken &t : replies)
                if (t.ready_us == s.at_ms * 1000)
                    got.push_back(t);
            if (s.expect == SILENT) {
                EXPECT_TRUE(got.empty());
                continue;
            }
            ASSERT_EQ(got.size(), 1u);
            EXPECT_TRUE(frame_valid(got[0].frame));
            if (s.expect == ANSWERED)
                continue;
            // Only a 13-byte query has a length to check. Bytes 9 and 10 are the low 16 bits of
            // its big-endian length, 4 for a probe and 1024 for a verify. Other requests give 0
            // but are never BLANK, WRITTEN or DAMAGED steps.
            uint32_t length = s.request.size() == 13 ? (s.request[9] << 8 | s.request[10]) : 0;
            bytes blank(length, 0xFF);
            uint16_t blank_crc = device_crc16(blank.data(), (int32_t)length);
            uint16_t data_crc = device_crc16(data.data(), (int32_t)length);
            uint16_t shown = shown_crc(got[0].frame);
            if (s.expect == BLANK) {
                EXPECT_EQ(shown, blank_crc);
            } else if (s.expect == WRITTEN) {
                EXPECT_EQ(shown, data_crc);
            } else {
                // A damaged unit's verify shows neither the blank nor the written CRC.
                EXPECT_TRUE(shown != data_crc && shown != blank_crc);
            }
        }

        std::string outcomes;
        std::vector<uint64_t> in_ms;
        // Ended units are kept in order and numbered from 1. A verified unit must have recorded
        // the CRC of the full 1024-byte block.
        for (uint32_t i = 0; i < d->units_ended; i++) {
            const device_unit &u = d->ended[i];
            EXPECT_EQ(u.number, i + 1);
            outcomes += (i ? " " : "") + std::string(device_outcome_name(u.outcome));
            in_ms.push_back(u.in_us / 1000);
            if (u.outcome == UNIT_VERIFIED) {
                EXPECT_EQ(u.crc, device_crc16(data.data(), 1024));
            }
        }
        device_unit current;
        bool in = device_current_unit(d.get(), &current);
        if (in) {
            in_ms.push_back(current.in_us / 1000);
            EXPECT_EQ(current.outcome, UNIT_UNTOUCHED);
        }
        EXPECT_EQ(outcomes, c.outcomes);
        EXPECT_EQ(in_ms, c.in_ms);
        // A unit count set means the line ends after its last unit with nothing left in. Without
        // one, a fresh untouched unit is always in at the end.
        EXPECT_EQ(d->line_ended, c.units != 0);
        EXPECT_EQ(in, c.units == 0);
    }
}

// What --pull-rate and --deaf-rate did to each unit of a line updated block by block: the block
// at which it was taken out (0: never), and the blocks it had taken when it went deaf (0: never).
struct unit_mishaps {
    uint32_t pulled_at, deaf_after;
    uint8_t outcome;
    bool operator==(const unit_mishaps &o) const
    {
        return pulled_at == o.pulled_at && deaf_after == o.deaf_after && outcome == o.outcome;
    }
};

// Updates units one by one with four 1 KiB blocks, 10 ms apart. A block is acknowledged only if
// its reply is ready at the send instant. No ack with the unit still in means it went deaf: wait
// out the spell and resend once. Still no ack means it was pulled: it must be out, and the next
// unit is awaited. An unpulled unit is verified over all 4 KiB and reset before the swap.
std::vector<unit_mishaps> play_mishaps(const device_faults &faults, uint32_t units)
{
    auto d = make_device(faults);
    std::vector<unit_mishaps> seen;
    uint64_t now_ms = 0;
    const uint32_t blocks = 4;
    for (uint32_t unit = 1; unit <= units; unit++) {
        // Brings the device's clock to now before each unit, so a pending swap or take-out
        // resolves before the first block.
        device_advance(d.get(), now_ms * 1000);
        unit_mishaps m = {0, 0, UNIT_UNTOUCHED};
        for (uint32_t b = 1; b <= blocks && m.pulled_at == 0; b++) {
            bytes frame = block(BASE + (b - 1) * 1024, test_data(1024));
            send(d.get(), frame, now_ms * 1000);
            bool acked = !take_all(d.get(), now_ms * 1000).empty();
            now_ms += 10;
            device_unit in;
            if (!acked && device_current_unit(d.get(), &in)) {
                // Deaf: the same block again once its spell is over.
                m.deaf_after = b - 1;
                now_ms += faults.deaf_for_us / 1000;
                send(d.get(), frame, now_ms * 1000);
                acked = !take_all(d.get(), now_ms * 1000).empty();
                now_ms += 10;
            }
            if (!acked) {
                EXPECT_FALSE(device_current_unit(d.get(), &in)) << "unit " << unit;
                m.pulled_at = b;
                now_ms += faults.pull_next_ms;
            }
        }
        if (m.pulled_at == 0) {
            send(d.get(), query(BASE, blocks * 1024), now_ms * 1000);
            send(d.get(), reset_frame(), now_ms * 1000 + 10000);
            take_all(d.get(), now_ms * 1000 + 10000);
            // 20 ms covers the verify and reset; swap_ms then passes before the next unit is in.
            now_ms += 20 + faults.swap_ms;
        }
        seen.push_back(m);
    }
    // A final advance lets the last unit end, so units_ended can match units. Outcomes are copied
    // back by position.
    device_advance(d.get(), now_ms * 1000);
    for (uint32_t i = 0; i < d->units_ended && i < seen.size(); i++)
        seen[i].outcome = d->ended[i].outcome;
    EXPECT_EQ(d->units_ended, units);
    return seen;
}

// A random mix over many units: the seed and the unit's number alone pick which units are
// pulled (and at which block up to --pull-at-blocks) and which go deaf; the rest update cleanly.
TEST(DeviceModel, RatesPickTheUnitsPulledOrDeafBySeed)
{
    device_faults faults;
    device_default_faults(&faults);
    faults.unit_line = true;
    faults.swap_ms = 300;
    faults.pull_rate = 0.25;
    faults.pull_at_blocks = 3;
    faults.pull_next_ms = 200;
    faults.deaf_rate = 0.25;
    faults.deaf_after_blocks = 2;
    faults.deaf_for_us = 7000000;
    faults.seed = 5;
    const uint32_t units = 64;
    std::vector<unit_mishaps> a = play_mishaps(faults, units);
    // A second run with the same faults must match the first unit for unit.
    EXPECT_EQ(play_mishaps(faults, units), a);
    std::set<uint32_t> pull_blocks, deaf_blocks;
    uint32_t pulled = 0, deaf = 0;
    for (uint32_t i = 0; i < a.size(); i++) {
        SCOPED_TRACE(i + 1);
        if (a[i].pulled_at > 0) {
            pulled++;
            pull_blocks.insert(a[i].pulled_at);
            EXPECT_EQ(a[i].outcome, UNIT_INTERRUPTED);
        } else {
            EXPECT_EQ(a[i].outcome, UNIT_VERIFIED);
        }
        if (a[i].deaf_after > 0) {
            deaf++;
            deaf_blocks.insert(a[i].deaf_after);
        }
    }
    EXPECT_GE(pulled, 8u);
    EXPECT_LE(pulled, 26u);
    EXPECT_GE(deaf, 8u);
    EXPECT_LE(deaf, 26u);
    // Pulls must land at every block from 1 to pull_at_blocks (3), and deafness after 1 or 2 taken
    // blocks, up to deaf_after_blocks.
    EXPECT_EQ(pull_blocks, (std::set<uint32_t>{1, 2, 3}));
    EXPECT_EQ(deaf_blocks, (std::set<uint32_t>{1, 2}));
    faults.seed = 6;
    // Seed 6 must give a different mix. With both rates at zero, every unit ends verified with no
    // mishap.
    EXPECT_FALSE(play_mishaps(faults, units) == a);
    faults.pull_rate = 0;
    faults.deaf_rate = 0;
    faults.deaf_after_blocks = 0;
    for (const unit_mishaps &m : play_mishaps(faults, units))
        EXPECT_TRUE(m == (unit_mishaps{0, 0, UNIT_VERIFIED}));
}

// Virtual line -------------------------------------------------------------------------------

std::unique_ptr<virtual_line> make_line(const device_faults &faults)
{
    // Heap-allocates the line, which holds a device, and sets it up from faults.
    std::unique_ptr<virtual_line> line(new virtual_line);
    line_init(line.get(), &faults, 0);
    return line;
}

std::unique_ptr<virtual_line> make_line()
{
    device_faults faults;
    device_default_faults(&faults);
    return make_line(faults);
}

void write_frame(virtual_line *line, const bytes &frame)
{
    line_tool_write(line, frame.data(), (int32_t)frame.size());
}

// Reads up to capacity bytes, at most the 2048-byte buffer, with the 20 and 100 the tests rely on.
// A read ends 20 ms after the last byte or 100 ms after it began, whichever comes first.
bytes read_frame(virtual_line *line, int32_t capacity = 64)
{
    uint8_t buffer[2048];
    int32_t n = line_tool_read(line, buffer, capacity, 20, 100);
    return bytes(buffer, buffer + n);
}

// 11 bits a byte at 115200 baud: the end of byte k of a burst starting at 0.
uint64_t wire_us(uint64_t k)
{
    return k * 11000000u / 115200u;
}

TEST(VirtualLine, ARequestReachesTheDeviceAfterItsWireTime)
{
    auto line = make_line();
    // The line's own byte time must match wire_us(1), 95 us.
    EXPECT_EQ(line_byte_us(line.get()), 95u);
    write_frame(line.get(), query(BASE, 4));
    write_frame(line.get(), query(BASE, 4));
    // Two writes queue back to back, so the device's side is busy until 1241 + 1241 = 2482 us.
    EXPECT_EQ(line->to_device_free_us, wire_us(13) + wire_us(13));
    // One microsecond before the probe's last byte ends, the device has not seen it. It takes the
    // probe only once the whole frame is on the wire.
    line_advance_to(line.get(), wire_us(13) - 1);
    EXPECT_EQ(line->device.stats.probes, 0u);
    line_advance_to(line.get(), wire_us(13));
    EXPECT_EQ(line->device.stats.probes, 1u);
    // Flushing runs the clock to exactly when the outgoing queue drains, so the second probe has
    // arrived too.
    line_tool_flush(line.get());
    EXPECT_EQ(line->now_us, line->to_device_free_us);
    EXPECT_EQ(line->device.stats.probes, 2u);
}

TEST(VirtualLine, ReadsEndAsTheToolsTimeoutsSay)
{
    // Nothing comes: the read gives up after the total timeout.
    auto line = make_line();
    EXPECT_TRUE(read_frame(line.get()).empty());
    // With nothing to read, the read takes the whole 100 ms total timeout.
    EXPECT_EQ(line->now_us, 100000u);

    // A reply comes whole, and the read ends the interval after its last byte.
    line = make_line();
    write_frame(line.get(), query(BASE, 4));
    bytes reply = read_frame(line.get());
    EXPECT_EQ(reply.size(), 15u);
    EXPECT_TRUE(frame_valid(reply));
    // The probe crosses in 1241 us and its 15-byte answer in 1432 more, so the last byte lands at
    // 2673 us. The read ends 20 ms later, at 22673 us.
    uint64_t last_byte = wire_us(13) + wire_us(15);
    EXPECT_EQ(line->now_us, last_byte + 20000);

    // Filling the buffer ends the read at once; the rest waits for the next read.
    line = make_line();
    write_frame(line.get(), query(BASE, 4));
    EXPECT_EQ(read_frame(line.get(), 5).size(), 5u);
    // A 5-byte buffer fills when the answer's fifth byte lands, 1241 + 477 = 1718 us. The other 10
    // bytes stay for the next read.
    EXPECT_EQ(line->now_us, wire_us(13) + wire_us(5));
    EXPECT_EQ(read_frame(line.get()).size(), 10u);

    // Two replies further apart than the interval come as two reads.
    device_faults slow;
    device_default_faults(&slow);
    slow.program_us_per_block = 30000;
    line = make_line(slow);
    write_frame(line.get(), query(BASE, 4));
    write_frame(line.get(), block(BASE, test_data(8)));
    EXPECT_EQ(read_frame(line.get()).size(), 15u);
    bytes ack = read_frame(line.get());
    EXPECT_EQ(ack.size(), 11u);
    // The 8-byte block is 19 bytes on the wire, and 30 ms of programming separates its ack from
    // the probe answer. That gap is longer than the 20 ms interval, so the ack needs a second
    // read. That read ends 20 ms after the ack's 11th byte.
    EXPECT_EQ(line->now_us, wire_us(13) + wire_us(19) + 30000 + wire_us(11) + 20000);

    // A reply that starts after the total timeout is left for the next read.
    device_faults tardy;
    device_default_faults(&tardy);
    // The answer waits 99 ms after the probe lands at 1241 us, so its first byte comes past the
    // 100 ms total and is not part of this read.
    tardy.answer_us = 99000;
    line = make_line(tardy);
    write_frame(line.get(), query(BASE, 4));
    EXPECT_TRUE(read_frame(line.get()).empty());
    EXPECT_EQ(line->now_us, 100000u);
    EXPECT_EQ(read_frame(line.get()).size(), 15u);
}

TEST(VirtualLine, PurgeAndUnpluggingLoseWhatTheySay)
{
    auto line = make_line();
    write_frame(line.get(), query(BASE, 4));
    write_frame(line.get(), query(BASE, 4));
    // The second probe has not started when the port is purged; the first one finishes.
    line_advance_to(line.get(), wire_us(13) - 10);
    line_tool_purge(line.get());
    line_advance_to(line.get(), 50000);
    EXPECT_EQ(line->device.stats.probes, 1u);
    // By 50 ms the probe's answer has arrived, and this purge throws away the received bytes.
    line_tool_purge(line.get()); // its reply has arrived: thrown away
    EXPECT_TRUE(read_frame(line.get()).empty());

    // While detached, written bytes never reach the device, so the probe count stays at 1.
    // Re-attaching restores normal answers.
    line->attached = false;
    write_frame(line.get(), query(BASE, 4));
    EXPECT_TRUE(read_frame(line.get()).empty());
    EXPECT_EQ(line->device.stats.probes, 1u);
    line->attached = true;
    write_frame(line.get(), query(BASE, 4));
    EXPECT_EQ(read_frame(line.get()).size(), 15u);
}

TEST(VirtualLine, EchoComesBackAsTheBytesGoOut)
{
    device_faults faults;
    device_default_faults(&faults);
    faults.echo = true;
    auto line = make_line(faults);
    bytes probe = query(BASE, 4);
    write_frame(line.get(), probe);
    uint8_t first[64];
    // The first echoed byte is back one byte time after it was sent.
    EXPECT_EQ(line_tool_read(line.get(), first, 1, 20, 100), 1);
    EXPECT_EQ(line->now_us, wire_us(1));
    bytes rest = read_frame(line.get());
    // The 12 remaining echo bytes and the 15-byte answer arrive with no gap of 20 ms between them,
    // so one read takes all 27.
    ASSERT_EQ(rest.size(), 12u + 15u); // echo and answer run together into one read
    EXPECT_EQ(bytes(rest.begin(), rest.begin() + 12), bytes(probe.begin() + 1, probe.end()));
}

TEST(VirtualLine, TheAdapterHoldsEachAnswerUntilItsLatencyTick)
{
    // A probe reaches the device at 1241 us, its answer crosses the wire by 2673 us; the tool
    // then writes a second probe when its read has ended (20 ms after the last byte).
    const struct {
        uint32_t latency_us;
        uint64_t first_byte_us, last_byte_us, second_first_byte_us;
    } cases[] = {
        {0, wire_us(13) + wire_us(1), wire_us(13) + wire_us(15), 22673 + wire_us(13) + wire_us(1)},
        {1000, 2000, 3000, 25000},
        {16000, 16000, 16000, 48000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.latency_us);
        device_faults faults;
        device_default_faults(&faults);
        faults.latency_us = c.latency_us;
        auto line = make_line(faults);
        write_frame(line.get(), query(BASE, 4));
        // The device side is not delayed: the probe is heard when its last byte crosses, whatever
        // the latency.
        line_advance_to(line.get(), wire_us(13));
        EXPECT_EQ(line->device.stats.probes, 1u) << "the device has the probe before the tool has a byte";
        uint8_t first[1];
        ASSERT_EQ(line_tool_read(line.get(), first, 1, 20, 100), 1);
        EXPECT_EQ(line->now_us, c.first_byte_us);
        EXPECT_EQ(read_frame(line.get()).size(), 14u);
        EXPECT_EQ(line->now_us, c.last_byte_us + 20000);
        write_frame(line.get(), query(BASE, 4));
        ASSERT_EQ(line_tool_read(line.get(), first, 1, 20, 100), 1);
        EXPECT_EQ(line->now_us, c.second_first_byte_us);
    }
}

// The devsim program ---------------------------------------------------------------------------

// Reads until `want` bytes came or `timeout_ms` passed.
bytes read_some(int fd, size_t want, int timeout_ms)
{
    bytes got;
    timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    while (got.size() < want) {
        timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        long elapsed = (t.tv_sec - t0.tv_sec) * 1000 + (t.tv_nsec - t0.tv_nsec) / 1000000;
        if (elapsed >= timeout_ms)
            break;
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, (int)(timeout_ms - elapsed)) <= 0)
            break;
        uint8_t buf[256];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        got.insert(got.end(), buf, buf + n);
    }
    return got;
}

// The timeout applies to each single-byte wait, not to the whole text, so a steady trickle can run
// longer than timeout_ms.
std::string read_text_until(int fd, const std::string &end, int timeout_ms)
{
    std::string text;
    while (text.find(end) == std::string::npos) {
        bytes b = read_some(fd, 1, timeout_ms);
        if (b.empty())
            break;
        text.append(b.begin(), b.end());
    }
    return text;
}

TEST(DevsimProgram, AnswersOnItsPseudoTerminalAndReportsOnExit)
{
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // In the child, stdout is sent into the pipe before exec, so the port path and the report can
    // be read from out[0]. Exit status 127 marks a failed exec.
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        execl(DEVSIM_PATH, DEVSIM_PATH, "--quiet", "--exit-after-reset", "--exit-after-ms", "10000", (char *)NULL);
        _exit(127);
    }
    // Closing the parent's write end lets reads see end of file once devsim exits.
    close(out[1]);
    std::string first = read_text_until(out[0], "\n", 5000);
    const std::string prefix = "devsim: port ";
    // devsim's first line names the pseudo-terminal. The path is the text between the prefix and
    // the newline.
    ASSERT_EQ(first.compare(0, prefix.size(), prefix), 0) << first;
    std::string path = first.substr(prefix.size(), first.find('\n') - prefix.size());

    // O_NOCTTY keeps the pseudo-terminal from becoming the test's controlling terminal.
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0) << path;
    bytes probe = query(BASE, 4);
    ASSERT_EQ(write(fd, probe.data(), probe.size()), (ssize_t)probe.size());
    bytes reply = read_some(fd, 15, 1000);
    EXPECT_EQ(reply.size(), 15u);
    EXPECT_TRUE(frame_valid(reply));
    bytes reset = reset_frame();
    ASSERT_EQ(write(fd, reset.data(), reset.size()), (ssize_t)reset.size());
    // The reset is answered with its own 5 bytes, and --exit-after-reset should then end the
    // program.
    EXPECT_EQ(read_some(fd, 5, 1000), reset);
    close(fd);

    std::string report = read_text_until(out[0], "flash crc", 5000);
    report += read_text_until(out[0], "\n", 1000);
    int status = -1;
    // Waits up to 300 × 10 ms for devsim to exit by itself. If it has not, it is killed and
    // reaped, so no child outlives the test.
    for (int k = 0; k < 300 && waitpid(pid, &status, WNOHANG) == 0; k++)
        usleep(10000);
    if (!WIFEXITED(status)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    close(out[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The report must show one probe, one reset and the two replies sent.
    EXPECT_NE(report.find("devsim: probes 1, blocks 0, rewrites 0, queries 0, resets 1, bad frames 0"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("devsim: replies 2 sent"), std::string::npos) << report;
}

// Starts devsim with `args`; its stdout comes out of *out, and its stderr too when `both`.
pid_t start_devsim(std::vector<const char *> args, int *out, bool both)
{
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0)
        return -1;
    args.insert(args.begin(), DEVSIM_PATH);
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipe_fds[1], 1);
        if (both)
            dup2(pipe_fds[1], 2);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        execv(DEVSIM_PATH, const_cast<char *const *>(args.data()));
        _exit(127);
    }
    close(pipe_fds[1]);
    *out = pipe_fds[0];
    return pid;
}

// Waits up to `timeout_ms` for it to exit by itself; kills it after that. -1 unless it exited.
int wait_exit(pid_t pid, int timeout_ms)
{
    int status = 0;
    for (int waited = 0; waited < timeout_ms && waitpid(pid, &status, WNOHANG) == 0; waited += 10)
        usleep(10000);
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Each bad combination must make devsim print one line naming the problem and exit with status 2.
// stderr is merged into the pipe so the message is seen wherever it goes.
TEST(DevsimProgram, RefusesABadLineOfUnitsLatencyOrNoise)
{
    const struct {
        std::vector<const char *> args;
        const char *says;
    } cases[] = {
        {{"--swap-ms"}, "bad or missing value for --swap-ms"},
        {{"--swap-ms", "-5"}, "bad or missing value for --swap-ms"},
        {{"--swap-ms", "100", "--units", "0"}, "bad or missing value for --units"},
        {{"--swap-ms", "100", "--units", "two"}, "bad or missing value for --units"},
        {{"--units", "3"}, "--units and --failing-units need --swap-ms"},
        {{"--failing-units", "2"}, "--units and --failing-units need --swap-ms"},
        {{"--swap-ms", "100", "--failing-units", ""}, "bad or missing value for --failing-units"},
        {{"--swap-ms", "100", "--failing-units", "0"}, "bad or missing value for --failing-units"},
        {{"--swap-ms", "100", "--failing-units", "2,"}, "bad or missing value for --failing-units"},
        {{"--swap-ms", "100", "--failing-units", ",2"}, "bad or missing value for --failing-units"},
        {{"--swap-ms", "100", "--failing-units", "2,x"}, "bad or missing value for --failing-units"},
        {{"--swap-ms", "100", "--failing-units", "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17"},
         "bad or missing value for --failing-units"},
        {{"--swap-ms", "100", "--blank-units", "2,"}, "bad or missing value for --blank-units"},
        {{"--swap-ms", "100", "--out-after-queries", "0"}, "bad or missing value for --out-after-queries"},
        {{"--latency-ms", "256"}, "bad or missing value for --latency-ms"},
        {{"--latency-ms", "-1"}, "bad or missing value for --latency-ms"},
        // A byte takes 95 us on the wire: noise more often than every 100 us is no line.
        {{"--noise-every-ms", "0.05"}, "bad or missing value for --noise-every-ms"},
        {{"--noise-every-ms", "often"}, "bad or missing value for --noise-every-ms"},
        {{"--noise-every-ms"}, "bad or missing value for --noise-every-ms"},
        {{"--swap-ms", "100", "--pull-rate", "1.5"}, "bad or missing value for --pull-rate"},
        {{"--swap-ms", "100", "--deaf-rate", "-0.1"}, "bad or missing value for --deaf-rate"},
        {{"--pull-rate", "0.1"}, "--pull-rate and --deaf-rate need --swap-ms"},
        {{"--deaf-rate", "0.1", "--deaf-for-ms", "500"}, "--pull-rate and --deaf-rate need --swap-ms"},
        {{"--swap-ms", "100", "--deaf-rate", "0.1"}, "--deaf-rate needs --deaf-for-ms"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.says);
        int out = -1;
        pid_t pid = start_devsim(c.args, &out, true);
        ASSERT_GT(pid, 0);
        std::string said = read_text_until(out, "\n", 5000);
        EXPECT_EQ(wait_exit(pid, 5000), 2);
        close(out);
        EXPECT_EQ(said, "devsim: " + std::string(c.says) + "\n");
    }
}

TEST(DevsimProgram, RefusesAFlashSizeItCannotModel)
{
    char beyond[32];
    // One KiB more than the build's flash, written with the K suffix the option accepts.
    snprintf(beyond, sizeof beyond, "%uK", (unsigned)(DEVICE_FLASH_SIZE / 1024 + 1));
    const std::vector<const char *> cases[] = {
        {"--flash-size"}, {"--flash-size", "12"}, {"--flash-size", "lots"}, {"--flash-size", "1.5K"},
        {"--flash-size", beyond}, // more than this build's flash
    };
    for (const auto &args : cases) {
        SCOPED_TRACE(args.back());
        int out = -1;
        pid_t pid = start_devsim(args, &out, true);
        ASSERT_GT(pid, 0);
        std::string said = read_text_until(out, "\n", 5000);
        EXPECT_EQ(wait_exit(pid, 5000), 2);
        close(out);
        EXPECT_EQ(said, "devsim: bad or missing value for --flash-size\n");
    }
}

// Two units with a 100 ms swap, where unit 2 is listed as failing. --exit-after-ms sets a 30 s
// limit.
TEST(DevsimProgram, PlaysALineOfUnitsAndEndsAfterTheLast)
{
    int out = -1;
    pid_t pid = start_devsim({"--quiet", "--swap-ms", "100", "--units", "2", "--failing-units", "2",
                              "--exit-after-ms", "30000"},
                             &out, false);
    ASSERT_GT(pid, 0);
    std::string first = read_text_until(out, "\n", 5000);
    const std::string prefix = "devsim: port ";
    ASSERT_EQ(first.compare(0, prefix.size(), prefix), 0) << first;
    std::string path = first.substr(prefix.size(), first.find('\n') - prefix.size());
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0) << path;
    // Writes a request and reads for up to 1 s, stopping once the expected answer length has come.
    auto ask = [fd](const bytes &request, size_t answer) {
        EXPECT_EQ(write(fd, request.data(), request.size()), (ssize_t)request.size());
        return read_some(fd, answer, 1000);
    };

    // Unit 1: probed and reset. Unit 2 answers once the swap is over: probe until it does.
    EXPECT_EQ(ask(query(BASE, 4), 15).size(), 15u);
    EXPECT_EQ(ask(reset_frame(), 5), reset_frame());
    bool answered = false;
    // Unit 2 only answers once the swap is over. Up to 50 probes, each waiting up to 1 s, allow
    // for that without a fixed sleep.
    for (int k = 0; k < 50 && !answered; k++)
        answered = ask(query(BASE, 4), 15).size() == 15;
    ASSERT_TRUE(answered);
    // Unit 2 has the stuck byte: its verify shows it, and it is taken out, the line's last unit.
    bytes data = test_data(1024);
    EXPECT_EQ(ask(block(BASE, data), 11).size(), 11u);
    bytes verify = ask(query(BASE, 1024), 15);
    ASSERT_EQ(verify.size(), 15u);
    // The failing unit's verify reports a CRC other than that of the data written.
    EXPECT_NE(shown_crc(verify), device_crc16(data.data(), 1024));

    // The summary line starting "units 2:" comes after the per-unit lines. The rest of that line
    // is read too, so the whole report is in hand.
    std::string report = read_text_until(out, "units 2:", 10000);
    report += read_text_until(out, "\n", 1000);
    close(fd);
    EXPECT_EQ(wait_exit(pid, 10000), 0) << "ends by itself once the last unit is out";
    close(out);
    // Unit 1 heard a reset but took no block: its flash is as it came, whatever the reset did.
    EXPECT_NE(report.find("devsim: unit 1: untouched, crc 0xffff over 0x0 bytes from 0x8004000, 0 blocks, in at 0.000 s, "
                          "out at "),
              std::string::npos)
        << report;
    char unit2[128];
    // The failed unit's line must repeat the CRC its verify answer showed, over 0x400 bytes, after
    // one block.
    snprintf(unit2, sizeof unit2, "devsim: unit 2: failed, crc 0x%04x over 0x400 bytes from 0x8004000, 1 blocks, in at ",
             shown_crc(verify));
    EXPECT_NE(report.find(unit2), std::string::npos) << report;
    EXPECT_NE(report.find("devsim: units 2: 0 verified, 1 failed, 0 interrupted, 1 untouched\n"), std::string::npos)
        << report;
}

} // namespace
