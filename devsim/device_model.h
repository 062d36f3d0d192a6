// A model of the device's bootloader on the far end of the serial line: it parses requests by
// their layouts, keeps the flash, answers each request with a frame of its own layout, and can
// misbehave in the ways a real line and a real device do. Pure logic, no I/O: every call
// carries the time in microseconds, and replies come back with the time they are ready to go.
#pragma once

#include <stdint.h>

#include "flash_size.h"

static const uint32_t DEVICE_FLASH_BASE = 0x08004000u;
// Where an STM32F4 keeps its factory-written unique ID, which the bootloader takes CRCs of too.
static const uint32_t DEVICE_UNIT_ID_ADDRESS = 0x1FFF7A10u;

enum {
    // Flash from DEVICE_FLASH_BASE on, erased to 0xFF: the build's flash size, which is also the
    // most a smaller device (faults.flash_size) can be given.
    DEVICE_FLASH_SIZE = FIRMWARE_FLASH_SIZE,
    DEVICE_PAGE_SIZE = 1024,          // the unit the bootloader erases before programming
    DEVICE_RX_CAPACITY = 2048,        // bytes of an unfinished request kept while parsing
    DEVICE_MAX_PENDING = 8,           // replies waiting for their time to go out
    DEVICE_UNIT_ADDRESS = 4,          // the only unit address it answers
    DEVICE_FUNCTION = 0x2B,           // Modbus encapsulated interface transport
    DEVICE_MEI_BLOCK = 0xF5,
    DEVICE_MEI_QUERY = 0xF6,
    DEVICE_MEI_RESET = 0xF7,
    DEVICE_MAX_BLOCK = 1024,          // most data bytes in one block request
    DEVICE_PROBE_LENGTH = 4,          // a query this long is the tool's contact probe
    DEVICE_QUERY_LENGTH = 13,         // request lengths, checksum included
    DEVICE_RESET_LENGTH = 5,
    DEVICE_BLOCK_OVERHEAD = 11,
    DEVICE_QUERY_REPLY_LENGTH = 15,   // reply lengths, checksum included
    DEVICE_BLOCK_REPLY_LENGTH = 11,
    DEVICE_RESET_REPLY_LENGTH = 5,
    DEVICE_MAX_NOISE = 8,             // most noise bytes put before one reply
    DEVICE_MAX_ZEROS = 16,            // most 0x00 glitch bytes after one reply
    DEVICE_LINE_NOISE = 1,            // `answers` of a byte that is line noise, not a reply
    // Longest reply: the echo of a whole block request (answers are 15 bytes at most, noise
    // included 23).
    DEVICE_MAX_REPLY = DEVICE_BLOCK_OVERHEAD + DEVICE_MAX_BLOCK,
    DEVICE_IDLE_RESET_US = 50000,     // an unfinished request is abandoned after this silence
    DEVICE_ECHO_HOLD_AT = 64,         // the byte of a request whose echo --echo-hold-ms holds back
    DEVICE_ECHO_RUN_GAP_US = 1000,    // a longer pause between the tool's bytes starts a request
    DEVICE_MAX_FAILING_UNITS = 16,    // most units named as failing
    DEVICE_MAX_UNITS = 512,           // units listed one by one; later ones are only counted
    DEVICE_UNIT_ID_LENGTH = 12,       // bytes of each unit's unique ID
    DEVICE_SERIAL_MAX = 64            // bytes of a serial field the report shows
};

// How a unit's time in the fixture ended (or stands, for the one still in it).
enum {
    UNIT_UNTOUCHED = 0, // heard nothing but probes
    UNIT_VERIFIED,      // reset acknowledged with every byte programmed as sent
    UNIT_FAILED,        // a verify answer showed a byte that did not program (or a reset came anyway)
    UNIT_INTERRUPTED    // blocks or a verify heard, but no reset and no failed verify
};

struct device_faults {
    uint32_t flash_size;           // the device's flash, at most DEVICE_FLASH_SIZE (0: all of it)
    uint32_t seed;                 // for every random choice below
    uint32_t plug_in_delay_ms;     // silent (hears nothing) until this long after start
    uint32_t plug_in_after_probes; // silent for the first N contact probes it hears
    double drop_rate;              // share of replies never sent
    double corrupt_rate;           // share of replies with one byte flipped
    double noise_rate;             // share of replies preceded by 1..8 random bytes
    double late_rate;              // share of block acknowledgements held back...
    uint32_t late_ms;              // ...this long (default 5500, beyond the tool's 5000 ms wait)
    bool echo;                     // every request byte comes back as it is sent (half duplex)
    uint32_t echo_hold_us;         // the echo of each request's byte DEVICE_ECHO_HOLD_AT is held
                                   // back this long (a stalled adapter or a busy host)
    int32_t stuck_offset;          // flash byte at this image offset never programs (-1: none)
    bool stuck_once;               // ...only until a verify has been answered (a retry then works)
    uint32_t program_us_per_block; // time to program one block before the acknowledgement
    uint32_t answer_us;            // time to answer any other request
    double timing_jitter;          // each of those two times varies by up to this share (0..1) either way
    // Line conditions between the adapter and the tool:
    uint32_t stray_before_us;      // one random byte this long before each answer but a probe's (0: none)
    bool stray_before_probe;       // ...and before a probe's answer too
    uint32_t noise_period_us;      // one random byte about this often (+-10 %), all the time (0: none)
    bool noise_exact;              // ...exactly this often: a source locked to its own clock
    int32_t chunk_bytes;           // answers arrive in chunks of this many bytes (0: whole)...
    uint32_t chunk_gap_us;         // ...with this pause between chunks
    int32_t zeros_after;           // 0x00 bytes straight after each answer (they keep its CRC valid)
    bool absent;                   // no device behind the adapter: only an echo comes back
    bool no_reset_ack;             // restarts on the reset without acknowledging it
    uint32_t deaf_after_blocks;    // hears nothing more once this many blocks were programmed (0: never)...
    uint32_t deaf_for_us;          // ...or only for this long, once (0: for good)
    uint32_t latency_us;           // the adapter hands bytes to the tool only on ticks this far
                                   // apart from start, like an FTDI latency timer (0: at once)
    // A line of units, as on a production bench (unit_line false: one unit for ever):
    bool unit_line;
    uint32_t swap_ms;              // silence after a unit is taken out, before the next answers
    uint32_t units;                // no unit after this many (0: no end)
    uint32_t reset_ack_lost_unit;  // this unit's (from 1) reset acknowledgement is lost (0: none)
    uint32_t verify_lost_unit;     // this unit's (from 1) first verify answer is lost (0: none)
    uint32_t pull_unit;            // this unit (from 1) is taken out...
    uint32_t pull_at_blocks;       // ...once it took this many blocks (that block's acknowledgement lost)...
    uint32_t pull_next_ms;         // ...and the next is in this long after
    double pull_rate;              // share of units, picked by the seed and the unit's number, taken
                                   // out likewise at a block from 1 to pull_at_blocks (0: 1)
    double deaf_rate;              // share of units, picked likewise, that hear nothing for
                                   // deaf_for_us once, from the first request after a block from 1
                                   // to deaf_after_blocks (0: 1); deaf_after_blocks then counts
                                   // a unit's own blocks
    uint32_t stuck_unit;           // this unit (from 1) takes no block after...
    uint32_t stuck_at_blocks;      // ...this many (none acknowledged; it still answers queries), and
                                   // is taken out swap_ms after the last block it was sent
    uint32_t failed_bounce_us;     // a failed unit hears nothing for this long after its verify
                                   // answer, once (its contacts bounce; 0: never)
    int32_t failing_count;         // these units (from 1) have the stuck byte (stuck_offset, or
    uint32_t failing_units[DEVICE_MAX_FAILING_UNITS]; // 0 when none was given); the others none
    int32_t blank_count; // these units (from 1) come blank, whatever flash_contents holds
    uint32_t blank_units[DEVICE_MAX_FAILING_UNITS];
    // The report gives each unit's bytes here (a serial field the tool writes; length 0: none).
    uint32_t serial_address;
    uint32_t serial_length;
    // These units come back for rework: their field there holds rework_serial already.
    int32_t rework_count;
    uint32_t rework_units[DEVICE_MAX_FAILING_UNITS];
    uint8_t rework_serial[DEVICE_SERIAL_MAX];
    uint32_t rework_serial_length;
    // A unit is taken out as it answers its this-many-th CRC query (probes not counted): a QA
    // station's operator takes each unit out once it was checked (0: never).
    uint32_t out_after_queries;
    // Each unit's unique ID (made from the seed and the unit's number) answers CRC queries at
    // this address, unless there is none.
    uint32_t unit_id_address;
    bool no_unit_id;
    bool dead_flash; // a unit with the stuck byte takes no byte at all (its flash stays as it was)
    // Every unit comes with these bytes in its flash from DEVICE_FLASH_BASE (null: blank flash).
    const uint8_t *flash_contents;
    uint32_t flash_contents_length;
};

struct device_stats {
    uint32_t probes;             // queries of DEVICE_PROBE_LENGTH bytes
    uint32_t blocks;             // block frames accepted
    uint32_t rewrites;           // blocks written again at an address already written
    uint32_t queries;            // other queries (verify)
    uint32_t resets;             // reset frames
    uint32_t bad_frames;         // frames dropped for a bad checksum or layout
    uint32_t noise_bytes;        // bytes skipped while resynchronising
    uint32_t replies_sent;       // answers taken to go out (echoes not counted)
    uint32_t replies_dropped;
    uint32_t replies_corrupted;
    uint32_t replies_late;
    uint32_t replies_noisy;      // answers sent after noise bytes
    uint32_t replies_overflowed; // replies refused because DEVICE_MAX_PENDING were waiting
    uint32_t line_noise_bytes;   // stray and periodic noise bytes sent to the tool
    uint32_t highest_written;    // one past the highest flash offset written (of the unit's flash)
};

struct device_unit {
    uint32_t number;     // from 1
    uint8_t outcome;     // UNIT_*
    uint16_t crc;        // flash CRC over the range below
    uint32_t crc_address; // the last verify's range, else from the base to the highest byte written
    uint32_t crc_length;
    uint32_t blocks;     // block frames it accepted
    uint64_t in_us;      // when it was put in (answers from then on)
    uint64_t out_us;     // when it was taken out (0: still in)
    uint8_t id[DEVICE_UNIT_ID_LENGTH];
    uint8_t serial[DEVICE_SERIAL_MAX]; // what its flash holds at faults.serial_address
};

struct device_reply {
    uint64_t ready_us; // when its first byte may go out
    uint8_t answers;   // MEI type of the request it answers; 0 for an echo of the tool's bytes;
                       // DEVICE_LINE_NOISE for a noise byte
    uint32_t hold_us;  // the adapter holds it (and all behind it) back this long first
    int32_t length;
    uint8_t bytes[DEVICE_MAX_REPLY];
};

struct device_model {
    device_faults faults;
    device_stats stats;
    // The times, in microseconds of the line's clock.
    uint64_t start_us;
    uint64_t last_rx_us;      // arrival of the last byte heard
    uint64_t last_echo_us;    // arrival of the last byte echoed (echo_run counts them)
    uint64_t next_noise_us;   // when the next periodic noise byte is due
    uint64_t deaf_until_us;   // the unit hears nothing until then (a bounce)
    uint64_t unit_in_us;
    uint64_t leave_us;        // when the unit is taken out (UINT64_MAX: not planned)
    uint64_t next_unit_us;    // when the next one is in, while none is
    uint32_t flash_size;      // bytes of flash from DEVICE_FLASH_BASE; requests beyond are refused
    uint32_t random_state;
    int32_t echo_run;         // how many bytes came back to back up to last_echo_us
    uint32_t query_address;   // the range of the last query other than a probe (the verify),
    uint32_t query_length;    // when `queried`
    int32_t rx_length;
    int32_t pending_count;
    // The unit in the fixture (or the last one taken out while none is):
    uint32_t unit;
    uint32_t blocks_at_query; // stats.blocks at its last query other than a probe (UINT32_MAX: none)
    int32_t stuck_offset_given; // faults.stuck_offset as given (stuck_once clears the live one)
    int32_t damaged_offset;   // flash offset whose byte did not take the value sent (-1: none)
    uint32_t unit_first_block; // stats.blocks when it came
    uint32_t unit_first_query; // stats.queries when it came
    uint32_t units_ended;     // units taken out; the first DEVICE_MAX_UNITS are listed
    uint32_t ended_by_outcome[UNIT_INTERRUPTED + 1];
    bool queried;             // a query other than a probe was answered
    bool unit_present;
    bool reset_heard;         // its reset was heard (on a line of units: deaf until it is out)
    bool verify_lost;         // its verify answer was lost once (faults.verify_lost_unit)
    bool unit_failed;         // its last verify answer showed the damaged byte
    bool bounced;             // its contacts bounced (failed_bounce_us) already
    bool deaf_spell_heard;    // deaf_for_us: its one spell of deafness has begun (of this unit,
                              // with a deaf_rate)
    uint32_t unit_pull_at;    // pull_rate picked this unit: taken out at this block of its own (0: not)
    uint32_t unit_deaf_at;    // deaf_rate picked it: deaf from this block of its own on (0: not)
    bool line_ended;          // the last unit of a line was taken out: silence for good
    uint8_t unit_id[DEVICE_UNIT_ID_LENGTH]; // the unit in the fixture's
    uint8_t rx[DEVICE_RX_CAPACITY];
    device_reply pending[DEVICE_MAX_PENDING];
    device_unit ended[DEVICE_MAX_UNITS];
    uint8_t written[DEVICE_FLASH_SIZE / DEVICE_PAGE_SIZE]; // which pages were written
    uint8_t flash[DEVICE_FLASH_SIZE];
};

// Faults all off: answers at once, programs a block in 0 us; late_ms 5500 for when a late_rate
// is set, stuck_offset -1.
void device_default_faults(device_faults *faults);
// Erased flash, empty queues; `now_us` is the moment it is powered (the plug-in delay runs from it).
void device_init(device_model *d, const device_faults *faults, uint64_t now_us);
// Bytes that have fully arrived at the device by `now_us`. Complete requests produce replies.
void device_receive(device_model *d, const uint8_t *bytes, int32_t count, uint64_t now_us);
// Takes the earliest reply whose ready time is at or before `now_us`; false when none is due.
bool device_take_reply(device_model *d, uint64_t now_us, device_reply *out);
// Earliest ready time of a pending reply or noise byte, or UINT64_MAX.
uint64_t device_next_ready(const device_model *d);
// Takes a unit out and puts the next one in when their time has come by `now_us` (receiving
// does the same on its own); the lines call it as time moves on, so nothing waits for a byte.
void device_advance(device_model *d, uint64_t now_us);
// When a unit is next taken out or put in, or UINT64_MAX.
uint64_t device_next_change(const device_model *d);
// The unit in the fixture as it stands at `now_us` (out_us 0); false when none is.
bool device_current_unit(const device_model *d, device_unit *out);
const char *device_outcome_name(uint8_t outcome);
// When the adapter hands over a byte that has arrived from the device at `at_us`: at its next
// latency tick (at once without a latency).
uint64_t device_adapter_release_us(const device_model *d, uint64_t at_us);
// The pause before the k-th byte (from 1) of `r` on top of the line rate: answers delivered in
// chunks wait between chunks; everything else goes out back to back.
uint64_t device_chunk_pause_us(const device_model *d, const device_reply *r, int32_t k);
// CRC-16/MODBUS (init 0xFFFF, reflected 0xA001, no final xor); a count of 0 or less gives 0xFFFF.
uint16_t device_crc16(const uint8_t *bytes, int32_t count);
// CRC-16/MODBUS of `length` flash bytes from `address` (out of range bytes read as 0xFF).
uint16_t device_flash_crc(const device_model *d, uint32_t address, uint32_t length);
// The unique ID of unit `unit` (from 1) of a device seeded with `seed`: no two units share one.
void device_unit_id(uint32_t seed, uint32_t unit, uint8_t out[DEVICE_UNIT_ID_LENGTH]);
