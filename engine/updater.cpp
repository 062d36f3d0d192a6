#include "updater.h"

#include <stdio.h>
#include <string.h>

#include "frame_codec.h"
#include "platform.h"
#include "report.h"
#include "unit_read.h"

// Unsigned difference, so the test stays right across the tick counter's wrap.
static bool waited_longer_than(const updater *u, uint32_t milliseconds)
{
    return (uint32_t)(tick_count() - u->last_send) > milliseconds;
}

static_assert((int)LONGEST_REQUEST_LENGTH == (int)BLOCK_SIZE + (int)BLOCK_FRAME_OVERHEAD, "a whole block is the longest request");
static_assert((int)LONGEST_ANSWER_LENGTH >= (int)VERIFY_REPLY_MIN_LENGTH, "the verify answer is the longest");

void updater_init(updater *u, uint8_t *frame, int32_t frame_capacity, uint8_t *image, int32_t image_size)
{
    memset(u, 0, sizeof *u);
    u->port = (port_handle)(intptr_t)-1; // INVALID_HANDLE_VALUE on both platforms: no port
    u->baud_rate = LINE_BAUD_RATE;
    u->unit_address = UNIT_ADDRESS;
    u->frame = frame;
    u->frame_capacity = frame_capacity;
    u->image = image;
    u->image_size = image_size;
    u->flash_base = FLASH_BASE;
    u->state = STATE_START;
    u->remote_crc = -1;
    u->other_unit_crc = -1;
}

void send_request(updater *u)
{
    u->sent_length = 0;
    if (u->frame_length > 0 && u->frame_length <= (int32_t)sizeof u->sent) {
        memcpy(u->sent, u->frame, (size_t)u->frame_length);
        u->sent_length = u->frame_length;
    }
    u->echo_heard = false;
    write_port(u->port, u->frame, u->frame_length);
}

// One platform read, appended at `at`; whatever the platform says, the count stays in the buffer.
static int32_t read_into(updater *u, int32_t at)
{
    int32_t count = read_port(u->port, u->frame + at, u->frame_capacity - at);
    if (count < 0)
        count = 0;
    if (count > u->frame_capacity - at)
        count = u->frame_capacity - at;
    return count;
}

// Every byte received during link-up goes to the trace, valid or not.
static void dump_received(const updater *u)
{
    if (u->frame_length == 0)
        return;
    trace("RX:");
    for (int32_t i = 0; i < u->frame_length; i++)
        trace(" %02x", u->frame[i]);
    trace("\n");
}

// Makes the `count` bytes at `at` the reply, when they begin with an exact copy of the request
// last sent and the bytes after that copy close a frame: the copy is an adapter's echo (half
// duplex), the rest the answer. Otherwise nothing changes and the read is judged as it stands,
// for a real answer may begin with the request's bytes (a verify answer whose CRC equals the
// query's checksum does).
static bool keep_answer_after_echo(updater *u, int32_t at, int32_t count)
{
    int32_t rest = count - u->sent_length;
    if (u->sent_length <= 0 || rest <= 0 || memcmp(u->frame + at, u->sent, (size_t)u->sent_length) != 0 ||
        !frame_checksum_closes(u->frame + at + u->sent_length, rest))
        return false;
    memmove(u->frame, u->frame + at + u->sent_length, (size_t)rest);
    u->frame_length = rest;
    u->line_echoes = true;
    u->echo_heard = true;
    return true;
}

// The reply is byte for byte the request last sent, and nothing more.
static bool reply_is_copy_of_request(const updater *u)
{
    return u->sent_length > 0 && u->frame_length == u->sent_length &&
           memcmp(u->frame, u->sent, (size_t)u->sent_length) == 0;
}

// Whether the reply read is the device's answer to the request outstanding. An exact copy of a
// block is never its acknowledgement: no device answers a block with the block, so the line
// echoes. On a line known to echo, the first exact copy after a send is the echo, and the
// answer is still to come within the same wait. On a line not known to echo a copy of the probe
// or the reset stands, as the device may answer those as it likes; it only shows no device.
static bool reply_is_answer(updater *u)
{
    if (!reply_is_valid(u))
        return false;
    if (reply_is_copy_of_request(u)) {
        if (u->state == STATE_AWAIT_BLOCK_ACK) {
            u->line_echoes = true;
            u->echo_heard = true;
            return false;
        }
        if (u->line_echoes && !u->echo_heard) {
            u->echo_heard = true;
            return false;
        }
        return true;
    }
    u->device_answered = true;
    return true;
}

// Makes the frame at the end of the reply the reply, when the reply as a whole fails its CRC but
// ends in a whole frame from this unit (its address, then the function code): what came before
// it was line noise, such as the twitch of a transmitter switching on just ahead of its answer.
static void keep_frame_after_noise(updater *u)
{
    if (reply_is_valid(u))
        return;
    for (int32_t at = 1; u->frame_length - at >= MIN_REPLY_LENGTH; at++) {
        const uint8_t *f = u->frame + at;
        if (f[0] == (uint8_t)u->unit_address && f[1] == FUNCTION_EIT &&
            frame_checksum_closes(f, u->frame_length - at)) {
            u->frame_length -= at;
            memmove(u->frame, f, (size_t)u->frame_length);
            return;
        }
    }
}

// Makes the frame at the start of the reply the reply, when the reply as a whole fails its CRC
// but begins with a whole frame from this unit no longer than an answer: what came after it was
// line noise. The longest such frame is taken, so that a shorter one that closes by chance inside
// the answer does not stand for it. Only on a port that reads by the frame rule (reads_by_frame).
static void keep_frame_before_noise(updater *u)
{
    if (!u->reads_by_frame || reply_is_valid(u) || u->frame_length <= MIN_REPLY_LENGTH ||
        u->frame[0] != (uint8_t)u->unit_address || u->frame[1] != FUNCTION_EIT)
        return;
    int32_t longest = u->frame_length - 1 < LONGEST_ANSWER_LENGTH ? u->frame_length - 1 : LONGEST_ANSWER_LENGTH;
    for (int32_t length = longest; length >= MIN_REPLY_LENGTH; length--) {
        if (frame_checksum_closes(u->frame, length)) {
            u->frame_length = length;
            return;
        }
    }
}

// Reads what the device sent into the frame buffer. One read normally brings one whole reply:
// 20 ms of silence end it. But a read also ends 100 ms after it began, even in the middle of a
// frame, and a reply that lands on that moment would be cut in two on every resend alike; so a
// read that ran its full time and brought an incomplete frame is followed by one more. (After
// a read that silence ended, one more would only wait for the next reply, and lock the polls
// to any periodic line noise.) Of the two, the second read alone is the reply when it is a
// whole frame: what came before was a stray byte or noise, and a reply that arrives whole in
// one read is never lost to it. Otherwise the two joined are: a reply cut in two, or trickling.
// Then an echo of the request ahead of a whole answer is dropped, in the joined reads or in
// the second alone (after noise). Then noise ahead of a whole frame in the same read is, and
// last, on the command line's read, noise behind one.
static void read_reply(updater *u, bool dump)
{
    uint32_t began = tick_count();
    int32_t first = read_into(u, 0);
    bool ran_full_time = (uint32_t)(tick_count() - began) >= READ_FULL_TIME_MS;
    int32_t second = 0;
    u->frame_length = first;
    if (first > 0 && first < u->frame_capacity && ran_full_time && !reply_is_valid(u)) {
        second = read_into(u, first);
        u->frame_length = first + second;
    }
    if (dump)
        dump_received(u);
    if (second > 0 && frame_checksum_closes(u->frame + first, second)) {
        memmove(u->frame, u->frame + first, (size_t)second);
        u->frame_length = second;
    } else if (!keep_answer_after_echo(u, 0, first + second) && second > 0) {
        keep_answer_after_echo(u, first, second);
    }
    keep_frame_after_noise(u);
    keep_frame_before_noise(u);
}

void enter_state(updater *u, update_state state)
{
    switch (state) {
    case STATE_LINK:
        u->block_length = BLOCK_SIZE;
        u->offset = 0;
        u->reply_timeout = LINK_REPLY_TIMEOUT_MS;
        // Each update learns its line and its device afresh: the port may be another adapter.
        u->line_echoes = false;
        u->device_answered = false;
        break;
    case STATE_AWAIT_LINK:
        u->last_send = tick_count();
        trace("CONTACTING...\n");
        build_query_frame(u, u->flash_base, PROBE_LENGTH);
        send_request(u);
        // Gives a device that is just powering up time to answer before the next read.
        sleep_ms(PROBE_PAUSE_MS);
        break;
    case STATE_AWAIT_BLOCK_ACK: {
        if (u->field_length > 0 && !u->field_done && u->offset < u->field_offset + u->field_length &&
            u->offset + u->block_length > u->field_offset) {
            trace("The block at %#x holds the unit's own field: waiting for its bytes\n",
                  u->flash_base + (uint32_t)u->offset);
            u->state = STATE_AWAIT_FIELD;
            return;
        }
        u->last_send = tick_count();
        uint32_t address = u->flash_base + (uint32_t)u->offset;
        trace("PROG ADDR %#x, LEN %#x, FROM %#x...", address, (unsigned)u->block_length,
              (unsigned)u->offset);
        fflush(stdout);
        set_status("programming %#x", address);
        build_block_frame(u, address, u->image + u->offset, u->block_length);
        send_request(u);
        trace(" - SENT - ");
        fflush(stdout);
        break;
    }
    case STATE_AWAIT_VERIFY:
        u->last_send = tick_count();
        trace("Verifying address %#x, image size %#x bytes\n", u->flash_base,
              (unsigned)u->image_size);
        set_status("Verifying...");
        build_query_frame(u, u->flash_base, (uint32_t)u->image_size);
        send_request(u);
        trace("frame length %4d bytes sent\n", u->frame_length);
        break;
    case STATE_AWAIT_RESET:
        u->last_send = tick_count();
        trace("Resetting target\n");
        set_status("Resetting target...");
        build_reset_frame(u);
        send_request(u);
        trace("frame length %4d bytes sent\n", u->frame_length);
        break;
    case STATE_DONE:
        set_status("Programming Completed OK");
        break;
    case STATE_AWAIT_UNIT_CHECK:
        u->last_send = tick_count();
        if (u->check_block >= 0) {
            uint32_t at = u->flash_base + (uint32_t)u->check_block * BLOCK_SIZE;
            trace("Checking the unit: CRC of block %d at %#x\n", (int)u->check_block + 1, at);
            build_query_frame(u, at, BLOCK_SIZE);
        } else {
            trace("Checking the unit: CRC of %#x bytes at %#x\n", (unsigned)u->checked_length, u->flash_base);
            build_query_frame(u, u->flash_base, (uint32_t)(u->checked_length > 0 ? u->checked_length : PROBE_LENGTH));
        }
        send_request(u);
        break;
    case STATE_AWAIT_QUERY:
        u->last_send = tick_count();
        send_read_query(u);
        break;
    case STATE_START:
    case STATE_FAILED:
    case STATE_OTHER_UNIT:
    case STATE_READ_DONE:
    case STATE_NO_ANSWER:
    case STATE_AWAIT_FIELD:
    default:
        break;
    }
    u->state = state;
}

// The answer to a lost request's would-be resend is asked of the unit first: the CRC of the
// image bytes it has taken. The same unit answers that CRC; any other is another unit's flash.
static void check_unit(updater *u, update_state resume, int32_t length)
{
    u->resume_state = resume;
    u->checked_length = length;
    u->check_block = -1;
    enter_state(u, STATE_AWAIT_UNIT_CHECK);
}

// One block's answer to a check by blocks; once every block written was asked: the same unit
// when none reads as erased and at most one differs, another unit otherwise.
static void take_block_check(updater *u, uint32_t remote)
{
    int32_t k = u->check_block;
    uint16_t local = crc16(u->image + (size_t)k * BLOCK_SIZE, BLOCK_SIZE);
    if (remote != local) {
        u->check_differing++;
        if (remote == erased_block_crc())
            u->check_blank++;
        trace("Block %d differs: CRC %#x, the image's %#x\n", (int)k + 1, remote, (unsigned)local);
    }
    u->check_block++;
    if (u->check_block * BLOCK_SIZE < u->checked_length) {
        enter_state(u, STATE_AWAIT_UNIT_CHECK);
        return;
    }
    if (u->check_blank == 0 && u->check_differing <= 1) {
        trace("Same unit: %d block%s of %d differ%s\n", (int)u->check_differing, u->check_differing == 1 ? "" : "s",
              (int)(u->checked_length / BLOCK_SIZE), u->check_differing == 1 ? "s" : "");
        u->crc_checked = true;
        enter_state(u, u->resume_state);
        return;
    }
    trace("Another unit: %d blocks differ, %d of them erased\n", (int)u->check_differing, (int)u->check_blank);
    enter_state(u, STATE_OTHER_UNIT);
}

// With unit checks, a query's answer that comes after the check passed (the check was asked
// twice) is not the acknowledgement of the request that went out again.
static bool is_late_query_answer(const updater *u)
{
    return u->confirm_unit && u->frame_length >= VERIFY_REPLY_MIN_LENGTH && u->frame[2] == MEI_QUERY;
}

bool checking_unit(const updater *u)
{
    return u->state == STATE_AWAIT_UNIT_CHECK || u->reading_id;
}

// The ID's read (the engine's own read, in STATE_AWAIT_QUERY), then `resume`.
static void read_unit_id(updater *u, update_state resume)
{
    u->resume_state = resume;
    u->read_put_aside = u->reading;
    u->reading_id = true;
    start_read(u, u->id_read, u->unit_id_address, u->unit_id_length);
    enter_state(u, STATE_AWAIT_QUERY);
}

// The unit's own field (the engine's own read), then `resume`.
static void read_field(updater *u, update_state resume)
{
    u->resume_state = resume;
    u->read_put_aside = u->reading;
    u->reading_field = true;
    start_read(u, u->field_read, u->flash_base + (uint32_t)u->field_offset, u->field_length);
    enter_state(u, STATE_AWAIT_QUERY);
}

static bool has_unit_id(const updater *u);

// What is read at link-up, before any block: the unit's ID, then its own field; then `resume`.
static void link_up_reads(updater *u, update_state resume)
{
    if (has_unit_id(u) && !u->unit_id_known && !u->unit_id_unanswered)
        read_unit_id(u, resume);
    else if (u->field_read != NULL && u->field_length > 0 && !u->field_read_done)
        read_field(u, resume);
    else
        enter_state(u, resume);
}

// The field's read ended: answered, its bytes are the front end's to judge; unanswered (the
// unit left), the update goes on and finds so.
static void take_field(updater *u)
{
    u->field_held = u->state == STATE_READ_DONE;
    u->reading = u->read_put_aside;
    u->read_put_aside = NULL;
    u->reading_field = false;
    u->field_read_done = true;
    if (!u->field_held)
        trace("No answer for the unit's field at %#x\n", u->flash_base + (uint32_t)u->field_offset);
    link_up_reads(u, u->resume_state);
}

static void trace_id(const char *label, const uint8_t *id, int32_t length)
{
    trace("%s", label);
    for (int32_t i = 0; i < length; i++)
        trace("%02x", id[i]);
}

// The ID's read ended. The first one names the unit (none answered: the CRC check stands in);
// after a lost answer the same ID resumes, another is another unit, and silence asks again
// (only the stall limit, the front end's, says the unit is gone).
static void take_unit_id(updater *u)
{
    const unit_read *r = u->id_read;
    bool answered = u->state == STATE_READ_DONE;
    u->reading = u->read_put_aside;
    u->read_put_aside = NULL;
    u->reading_id = false;
    if (!answered && u->unit_id_known) {
        read_unit_id(u, u->resume_state);
        return;
    }
    if (!answered) {
        trace("No unit ID at %#x\n", u->unit_id_address);
        u->unit_id_unanswered = true;
        link_up_reads(u, u->resume_state);
        return;
    }
    size_t length = (size_t)u->unit_id_length;
    u->check_answers++;
    if (!u->unit_id_known) {
        memcpy(u->unit_id, r->bytes, length);
        u->unit_id_known = true;
        trace_id("Unit ID ", u->unit_id, u->unit_id_length);
        trace("\n");
        link_up_reads(u, u->resume_state);
        return;
    }
    if (memcmp(u->unit_id, r->bytes, length) == 0) {
        trace_id("Same unit: ID ", u->unit_id, u->unit_id_length);
        trace("\n");
        enter_state(u, u->resume_state);
        return;
    }
    memcpy(u->other_unit_id, r->bytes, length);
    u->other_by_id = true;
    trace_id("Another unit: ID ", u->other_unit_id, u->unit_id_length);
    trace_id(", this one's ", u->unit_id, u->unit_id_length);
    trace("\n");
    enter_state(u, STATE_OTHER_UNIT);
}

static bool has_unit_id(const updater *u)
{
    return u->confirm_unit && u->id_read != NULL && u->unit_id_length > 0 && u->unit_id_length <= UNIT_ID_MAX_LENGTH;
}

static void await_unit_check(updater *u)
{
    if (waited_longer_than(u, UNIT_CHECK_REPEAT_MS))
        enter_state(u, STATE_AWAIT_UNIT_CHECK);
    read_reply(u, false);
    if (!reply_is_answer(u))
        return;
    // The reset's acknowledgement, come later than the reset's wait (a slow unit, or a loaded
    // machine on either side of the line): the reset is confirmed, and the unit, now running its
    // application, will not answer the check. On a line that echoes it could be the reset's own
    // echo, late: there it is not taken.
    if (u->resume_state == STATE_AWAIT_RESET && !u->line_echoes && u->frame_length == RESET_FRAME_LENGTH &&
        u->frame[2] == MEI_RESET) {
        trace("frame length %4d bytes received & OK\n", u->frame_length);
        enter_state(u, STATE_DONE);
        return;
    }
    if (!answers_query_sent(u))
        return;
    u->check_answers++;
    uint32_t remote = 256u * u->frame[VERIFY_CRC_HIGH] + u->frame[VERIFY_CRC_LOW];
    if (u->check_block >= 0) {
        take_block_check(u, remote);
        return;
    }
    uint32_t local = crc16(u->image, u->checked_length);
    // Nothing written yet: any unit's answer is all there is to know (one answers, and its
    // block goes out again), and which unit it is stays unconfirmed.
    if (u->checked_length == 0) {
        trace("A unit answers: nothing written to tell it by\n");
        u->crc_checked = true;
        enter_state(u, u->resume_state);
        return;
    }
    // What was written tells the unit by its blocks, until its verify has been answered.
    bool by_blocks = u->resume_state == STATE_AWAIT_BLOCK_ACK || u->resume_state == STATE_AWAIT_VERIFY;
    if (remote == local) {
        trace("Same unit: CRC %#x\n", remote);
        if (by_blocks)
            u->crc_checked = true;
        enter_state(u, u->resume_state);
        return;
    }
    u->other_unit_crc = (int32_t)remote;
    // A block check tells one bad block from another unit; after the reset the image was
    // verified, and any other CRC is another unit's.
    if (by_blocks) {
        trace("The unit's CRC %#x is not this one's %#x: checking block by block\n", remote, local);
        u->check_block = 0;
        u->check_differing = 0;
        u->check_blank = 0;
        enter_state(u, STATE_AWAIT_UNIT_CHECK);
        return;
    }
    trace("Another unit: CRC %#x, this one's %#x\n", remote, local);
    enter_state(u, STATE_OTHER_UNIT);
}

static void await_link(updater *u)
{
    if (waited_longer_than(u, u->reply_timeout))
        enter_state(u, STATE_AWAIT_LINK);
    read_reply(u, true);
    if (!reply_is_answer(u))
        return;
    trace("REMOTE DEVICE LINK ESTABLISHED\n");
    u->reply_timeout = DATA_REPLY_TIMEOUT_MS;
    // Answers to earlier probes may still sit in the port; none of them may pass for the
    // acknowledgement of the first block.
    purge_port(u->port);
    flush_port(u->port);
    // A unit checked unit after unit (a QA station) is named by its ID too, ahead of its check.
    link_up_reads(u, u->reading != NULL ? STATE_AWAIT_QUERY : STATE_AWAIT_BLOCK_ACK);
}

static void await_block_ack(updater *u)
{
    bool waited = waited_longer_than(u, u->reply_timeout);
    // Before block 0 was acknowledged only an ID tells one unit from the next; without one the
    // check of nothing written still shows that a unit answers (check_unit).
    bool check = waited && u->confirm_unit;
    if (waited && !check) {
        trace("TIMEOUT\n");
        enter_state(u, STATE_AWAIT_BLOCK_ACK);
    }
    read_reply(u, false);
    if (!reply_is_answer(u) || is_late_query_answer(u)) {
        // Only once what came meanwhile was read does the acknowledgement count as lost: one
        // that waited in the port while this process was not run (a loaded machine) is taken,
        // where a check would ask a unit whose flash did not take a byte, and take it for
        // another unit.
        if (check) {
            trace("TIMEOUT\n");
            if (has_unit_id(u) && u->unit_id_known)
                read_unit_id(u, STATE_AWAIT_BLOCK_ACK);
            else
                check_unit(u, STATE_AWAIT_BLOCK_ACK, u->offset);
        }
        return;
    }
    trace("- OK\n");
    fflush(stdout);
    u->offset += u->block_length;
    if (u->offset < u->image_size) {
        if (u->image_size - u->offset < u->block_length)
            u->block_length = u->image_size - u->offset;
        enter_state(u, STATE_AWAIT_BLOCK_ACK);
    } else {
        enter_state(u, STATE_AWAIT_VERIFY);
    }
}

static void await_verify(updater *u)
{
    bool waited = waited_longer_than(u, u->reply_timeout);
    if (waited && !u->confirm_unit)
        enter_state(u, STATE_AWAIT_VERIFY);
    read_reply(u, false);
    // With unit checks, only the answer to this very query: a check's answer may come late.
    if (!reply_is_answer(u) || (u->confirm_unit && !answers_query_sent(u))) {
        // Only once what came meanwhile was read does the answer count as lost. Then the unit is
        // asked which it is before the query goes again: a failed unit may have been swapped
        // meanwhile for a blank one, whose answer would be taken for the failed unit's.
        if (waited && u->confirm_unit) {
            trace("TIMEOUT\n");
            if (has_unit_id(u) && u->unit_id_known)
                read_unit_id(u, STATE_AWAIT_VERIFY);
            else
                check_unit(u, STATE_AWAIT_VERIFY, u->image_size);
        }
        return;
    }
    // A valid frame too short to hold the CRC field ahead of its checksum is not the answer: a
    // late duplicate acknowledgement (with a 0x00 glitch after it, which keeps the checksum
    // valid), or the query's own echo on a half-duplex adapter, whose bytes 11 and 12 are the
    // query's checksum and would make a device-less line pass for one image in 65,536.
    if (u->frame_length < VERIFY_REPLY_MIN_LENGTH)
        return;
    uint32_t remote = 256u * u->frame[VERIFY_CRC_HIGH] + u->frame[VERIFY_CRC_LOW];
    uint32_t local = crc16(u->image, u->image_size);
    u->remote_crc = (int32_t)remote;
    trace("Remote CRC %#x\n", remote);
    trace("Local  CRC %#x\n", local);
    if (remote == local) {
        trace("CRCs match\n");
        set_status("Program Verified OK");
        enter_state(u, STATE_AWAIT_RESET);
    } else {
        trace("CRC FAIL\n");
        set_status("FAILED");
        enter_state(u, STATE_FAILED);
    }
}

static void await_reset(updater *u)
{
    bool waited = waited_longer_than(u, RESET_REPEAT_MS);
    if (waited && !u->confirm_unit)
        enter_state(u, STATE_AWAIT_RESET);
    read_reply(u, false);
    if (!reply_is_answer(u) || is_late_query_answer(u)) {
        // Only once what came meanwhile was read does the acknowledgement count as lost: one
        // that waited in the port while this process was not run (a loaded machine) is taken,
        // where a check would meet a reset unit that is silent.
        if (waited && u->confirm_unit)
            check_unit(u, STATE_AWAIT_RESET, u->image_size);
        return;
    }
    trace("frame length %4d bytes received & OK\n", u->frame_length);
    enter_state(u, STATE_DONE);
}

void field_filled(updater *u)
{
    u->field_done = true;
    if (u->state == STATE_AWAIT_FIELD)
        enter_state(u, STATE_AWAIT_BLOCK_ACK);
}

bool take_answer(updater *u)
{
    read_reply(u, false);
    return reply_is_answer(u);
}

int32_t query_unit_crc(updater *u, int32_t length)
{
    return query_crc_at(u, u->flash_base, length);
}

int32_t query_crc_at(updater *u, uint32_t address, int32_t length)
{
    u->last_send = tick_count();
    trace("Checking the unit: CRC of %#x bytes at %#x\n", (unsigned)length, address);
    build_query_frame(u, address, (uint32_t)length);
    send_request(u);
    sleep_ms(PROBE_PAUSE_MS);
    read_reply(u, false);
    // The answer to this range, not a late one to the range asked before.
    if (!reply_is_answer(u) || !answers_query_sent(u))
        return -1;
    return (int32_t)(256u * u->frame[VERIFY_CRC_HIGH] + u->frame[VERIFY_CRC_LOW]);
}

void poll_updater(updater *u)
{
    switch (u->state) {
    case STATE_START:
        enter_state(u, STATE_LINK);
        break;
    case STATE_LINK:
        set_status("Establishing Link...");
        enter_state(u, STATE_AWAIT_LINK);
        break;
    case STATE_AWAIT_LINK:
        await_link(u);
        break;
    case STATE_AWAIT_BLOCK_ACK:
        await_block_ack(u);
        break;
    case STATE_AWAIT_VERIFY:
        await_verify(u);
        break;
    case STATE_AWAIT_RESET:
        await_reset(u);
        break;
    case STATE_AWAIT_UNIT_CHECK:
        await_unit_check(u);
        break;
    case STATE_AWAIT_QUERY:
        await_read_answer(u);
        if (u->reading_id && (u->state == STATE_READ_DONE || u->state == STATE_NO_ANSWER))
            take_unit_id(u);
        else if (u->reading_field && (u->state == STATE_READ_DONE || u->state == STATE_NO_ANSWER))
            take_field(u);
        break;
    case STATE_FAILED:
    case STATE_OTHER_UNIT:
    case STATE_DONE:
    case STATE_READ_DONE:
    case STATE_NO_ANSWER:
    case STATE_AWAIT_FIELD:
    default:
        break;
    }
}
