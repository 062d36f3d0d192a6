// The update engine: one state machine that carries a device from the first contact probe
// through block programming and the CRC verify to the reset, one step per poll.
#pragma once

#include <stdint.h>

#include "frame_codec.h"
#include "platform.h"

// A fixed underlying type: a stored value outside 0 .. 13 is still a value (and does nothing).
enum update_state : int32_t {
    STATE_START = 0,           // set by the Update Device handler once the port is open
    STATE_LINK = 1,            // counters reset; the first contact probe is due
    STATE_AWAIT_LINK = 2,      // contact probe sent; waiting for any valid reply
    STATE_AWAIT_BLOCK_ACK = 3, // a block was sent; waiting for its acknowledgement
    STATE_AWAIT_VERIFY = 4,    // verify query sent; waiting for the device's CRC
    STATE_FAILED = 5,          // the CRCs differed; nothing more is sent
    STATE_AWAIT_RESET = 6,     // reset frame sent; waiting for its acknowledgement
    STATE_DONE = 7,            // the reset was acknowledged
    // Only with `confirm_unit` (a bench's fixture, where units come and go):
    STATE_AWAIT_UNIT_CHECK = 8, // an answer was lost: asked for the CRC of what this unit took
    STATE_OTHER_UNIT = 9,       // another unit answered that check; nothing more is sent
    // Only with `reading` (unit_read.h), which replaces the blocks, the verify and the reset:
    STATE_AWAIT_QUERY = 10,     // a CRC query of the read sent; waiting for its answer
    STATE_READ_DONE = 11,       // every range of the read was answered
    STATE_NO_ANSWER = 12,       // the unit did not answer a range of the read
    // Only with a `field` (a unit's own serial number, filled in by the front end):
    STATE_AWAIT_FIELD = 13 // the next block holds the field, not yet filled in: nothing is sent
};

enum {
    BLOCK_SIZE = 1024,
    PROBE_LENGTH = 4,
    LINK_REPLY_TIMEOUT_MS = 100,
    DATA_REPLY_TIMEOUT_MS = 5000,
    RESET_REPEAT_MS = 100,
    // The unit check, a query any unit answers at once, goes again this often while unanswered:
    // a lost answer to it costs no more than this (the first goes out when the request's own
    // wait ran out).
    UNIT_CHECK_REPEAT_MS = 100,
    PROBE_PAUSE_MS = 100,
    // A read that lasted this long ran to its total time-out (give or take the 16 ms steps of
    // the Windows tick counter) and may have cut a reply in two.
    READ_FULL_TIME_MS = READ_TOTAL_MS - 20,
    // The verify answer carries the device's CRC in bytes 11 (high) and 12 (low), before the
    // frame's own two checksum bytes: a frame that holds it is at least 15 bytes long.
    VERIFY_CRC_HIGH = 11,
    VERIFY_CRC_LOW = 12,
    VERIFY_REPLY_MIN_LENGTH = 15,
    UNIT_ID_MAX_LENGTH = 32 // the longest unique ID a unit can be told by
};

static const uint32_t FLASH_BASE = 0x08004000u;

struct updater {
    const char *port_path;
    port_handle port;
    uint32_t baud_rate;
    int32_t unit_address;
    int32_t frame_length;
    int32_t frame_capacity;
    uint8_t *frame;
    update_state state;
    uint8_t *image;
    uint32_t flash_base;
    int32_t offset;
    int32_t image_size;
    int32_t block_length;
    uint32_t last_send;
    uint32_t reply_timeout;
    // The request last sent, as it went out, so that an adapter's echo of it can be told apart
    // from the answer behind it; sent_length 0 when there is none (or it did not fit).
    uint8_t sent[LONGEST_REQUEST_LENGTH];
    int32_t sent_length;
    int32_t remote_crc; // the CRC of the last verify answer, -1 before one
    // The line gives back every request (a half-duplex adapter): a read that is only an exact
    // copy of the request just sent is then its echo, and the answer is still to come.
    bool line_echoes;
    // The echo of the request last sent has come back: a second copy in the same wait is the
    // device's own answer (a reset acknowledged with the reset frame's bytes).
    bool echo_heard;
    // Since the last STATE_LINK, a reply that is not an exact copy of a request was taken as an
    // answer: a device is there (an echoing line with nothing behind it never sets it).
    bool device_answered;
    // Set by a front end whose fixture takes one unit after another: a lost answer is followed
    // by a check that the same unit is still there (the CRC of what it took) before the request
    // goes out again. Off, a lost answer's request is simply sent again.
    bool confirm_unit;
    // Set by a front end whose port ends a read by the frame rule (the command line's; see
    // serial/read_end.h). That read runs on for its full time behind a whole copy of the
    // request, for the answer an echoing adapter puts behind it, so a stray byte in that time
    // joins a reset acknowledged with the reset's own bytes in one read: a whole frame at the
    // start of a read is then the reply, the bytes after it noise. Off, as in the window tool,
    // whose read ends 20 ms after the copy.
    bool reads_by_frame;
    update_state resume_state; // the state whose request goes out again once the check passes
    int32_t checked_length;    // image bytes the check asked the CRC of
    int32_t other_unit_crc;    // what the other unit answered, -1 before one
    // A read of the unit through its CRC query instead of an update (null: an update).
    struct unit_read *reading;
    // With confirm_unit and a unit_id_length (1 .. UNIT_ID_MAX_LENGTH): each unit keeps a unique
    // ID there, read through id_read at link-up and after a lost block acknowledgement, and the
    // ID, not the flash's CRC, tells whether the same unit is still in.
    uint32_t unit_id_address;
    int32_t unit_id_length;
    struct unit_read *id_read;
    bool reading_id;         // STATE_AWAIT_QUERY reads the ID, then resume_state is entered
    struct unit_read *read_put_aside; // the read (a check's) that the ID's or the field's read put aside, or null
    bool unit_id_known;      // this unit answered its ID at link-up
    bool unit_id_unanswered; // it did not: the flash's CRC stands in
    // A lost answer was followed by the flash's CRC alone, which a unit with the same blocks
    // written (or blank where none were) answers alike: the unit's identity is not confirmed.
    bool crc_checked;
    uint8_t unit_id[UNIT_ID_MAX_LENGTH];
    uint8_t other_unit_id[UNIT_ID_MAX_LENGTH]; // with STATE_OTHER_UNIT found by the ID
    bool other_by_id;
    // Without an ID, a check whose CRC of the blocks written differs asks block by block: one
    // bad block (a byte the flash did not take) is still the same unit, a blank block or more
    // than one differing is another. check_block -1: the CRC of all of them is asked.
    int32_t check_block;
    int32_t check_differing;
    int32_t check_blank;
    uint32_t check_answers; // answers to the check so far: signs of a unit in the fixture
    // A field of the image that each unit gets its own bytes in (its serial number): the block
    // that holds it waits in STATE_AWAIT_FIELD until the front end has written them into `image`
    // and called field_filled. field_length 0: none.
    int32_t field_offset;
    int32_t field_length;
    bool field_done;
    // With a field_read: what the unit's own field holds is read at link-up, after its ID and
    // before any block (a unit back for rework keeps the serial it has).
    struct unit_read *field_read;
    bool reading_field;
    bool field_read_done;
    bool field_held; // the field's read was answered: field_read->bytes holds it
};

// The front end has written the unit's field into the image: its block goes out.
void field_filled(updater *u);

// Sets up an updater with its frame buffer, the device's unit address, the image to send to
// FLASH_BASE (it may be given later) and no port; STATE_START once a port is opened.
void updater_init(updater *u, uint8_t *frame, int32_t frame_capacity, uint8_t *image, int32_t image_size);

// Performs the entry action of `state` (usually sending a request) and stores it.
void enter_state(updater *u, update_state state);
// One step of the update; called every 10 ms by the poll timer.
void poll_updater(updater *u);
// For the engine's other steps (unit_read.h): sends the frame built in the frame buffer, and
// reads a reply, true when it is the device's answer to it (not an echo, nor a bad frame).
void send_request(updater *u);
bool take_answer(updater *u);

// Whether the engine is asking which unit is in (a lost answer's check, or the ID's read): no
// progress of the update.
bool checking_unit(const updater *u);

// Outside an update (a bench waiting for its unit to be taken out): asks the unit in the fixture
// for the CRC of the first `length` image bytes' flash and reads its answer after the probe's
// pause. The CRC, or -1 when no whole answer came.
int32_t query_unit_crc(updater *u, int32_t length);
// The same for `length` bytes at `address` (the unit's ID, say).
int32_t query_crc_at(updater *u, uint32_t address, int32_t length);
