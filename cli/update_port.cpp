#include "update_port.h"

#include <stdio.h>
#include <string.h>

#include "command_line.h"
#include "frame_codec.h"
#include "host.h"
#include "platform.h"
#include "port_records.h"
#include "ports.h"
#include "record.h"
#include "record_id.h"
#include "serial_counter.h"
#include "stops.h"
#include "summary.h"
#include "unit_read.h"
#include "unit_reading.h"
#include "updater.h"
#include "workers.h"

enum {
    POSITION_CAPACITY = 96, // "at block 1234 of 5678 (0x...)" and the like
    // --continuous: a unit has left once its probes went unanswered this long (two probes at
    // least: a probe and its read take 200 ms when nothing answers).
    LEAVE_SILENCE_MS = 500,
    // A failed unit is waited for until another CRC answers, for it stays in its bootloader;
    // but one whose flash took nothing answers as every blank unit does, so silence this long
    // (a unit taken out and the next put in, longer than a contact bounce) ends the wait too.
    FAILED_LEAVE_SILENCE_MS = 1000,
    REOPEN_PAUSE_MS = 200,  // between tries to open a port whose adapter went away
    // --continuous: a unit that still answers its CRC check (the same unit) but makes no
    // progress is given this many stall limits: on a line that loses answers a block may lose
    // its acknowledgement twice in a row, 5 s each.
    ANSWERING_STALLS = 3,
    RECORD_RETRY_MS = 1000 // a record, or a serial number, that could not be had is tried again this often
};

static const int NO_UNIT = -1; // run_engine: no unit was in progress when it ended

static bool command_gone; // the command no longer reads the reports: stop and let the port go

static bool stop_requested(void)
{
    return command_gone || port_stop_requested();
}

static bool finish_requested(void)
{
    return port_finish_requested();
}

// The port's process's own account of its port: the engine, the times, the units and the last
// report it sent. (The command keeps its account of the port in a port_run, progress_view.h.)
struct worker_state {
    const update_job *job;
    updater u;
    uint64_t opened_us;
    uint64_t attempt_us;
    uint32_t link_ms;
    uint32_t stop_ms; // when the engine was stopped (0: running)
    bool answered;    // the device has answered in some attempt: the stall limit applies
    bool in_unit;     // the device has answered (not an echo's copy) and its unit has not ended
    uint64_t progress_us; // the last change of state, offset or attempt
    uint64_t answer_us;   // the last sign of an answer: progress, or a unit check that passed
    int32_t attempt;
    update_report last; // the last report sent, to send only changes
    // --continuous:
    port_phase phase;
    int32_t unit;
    int32_t passed;
    int32_t failed;
    unit_outcome outcome; // how run_engine's unit ended
    bool lost;            // run_engine ended on a port error
    bool left_while_paused; // the unit was taken out while its record could not be written
    bool next_unit_in;      // another unit has answered already: it starts at once
    // The unit that ended, while it is waited for to leave: the CRC of the whole image's range
    // that it answers (-1: not known), and whether a short silence shows that it left.
    int32_t ended_crc;
    bool silence_leaves;
    uint64_t check_since_us; // when the engine began asking whether the unit is still the same
    char ended_time[REPORT_TIME_CAPACITY]; // when the unit last reported ended, UTC
    char record_id[REPORT_ID_CAPACITY];    // its record's id, made then
    int32_t recorded;                      // REPORT_RECORDED: 1 written, 2 given up
    unit_read reading;                     // --read, --check
    unit_read id_read;                     // --unit-id-at
    bool said_no_unit_id;                  // a unit did not answer its ID: said once a port
    // --serial-at: the field's bytes in the image as given, put back for each unit; the unit's
    // number once taken, in text; while none can be taken, when to try again.
    uint8_t placeholder[SERIAL_FIELD_MAX];
    unit_read field_read; // what the unit's field held at link-up
    bool serial_kept;
    bool serial_taken;
    char unit_serial[REPORT_SERIAL_CAPACITY];
    uint64_t serial_retry_us;
    port_phase phase_before_pause;
};

static_assert((int)REPORT_UNIT_ID_CAPACITY >= 2 * (int)UNIT_ID_MAX_LENGTH + 1, "a unit's ID fits a report in hex");

// What the unit's record says of which unit it was: with --continuous, its ID when it answered
// one, and whether its identity was confirmed.
static void describe_identity(const worker_state *r, update_report *out)
{
    const updater *u = &r->u;
    if (!r->job->continuous)
        return;
    if (u->unit_id_known)
        for (int32_t i = 0; i < u->unit_id_length; i++)
            snprintf(out->unit_id + 2 * (size_t)i, sizeof out->unit_id - 2 * (size_t)i, "%02x", u->unit_id[i]);
    out->identity = u->unit_id_known || !u->crc_checked ? IDENTITY_CONFIRMED : IDENTITY_UNCONFIRMED;
}

static uint32_t ms_since(uint64_t from_us)
{
    return (uint32_t)((monotonic_us() - from_us) / 1000u);
}

// A unit ended: when, and the id its record will carry wherever it is written.
static void stamp_unit_end(worker_state *r)
{
    utc_time_text(r->ended_time, sizeof r->ended_time);
    if (!new_record_id(r->record_id))
        r->record_id[0] = '\0';
}

static void make_report(const worker_state *r, report_kind kind, int exit_code, const char *text, update_report *out)
{
    memset(out, 0, sizeof *out);
    out->kind = kind;
    out->state = r->u.state;
    out->offset = r->u.offset;
    // A read counts its own bytes.
    out->image_size = r->u.reading != NULL ? r->u.reading->total : r->job->image_size;
    if (r->u.reading != NULL) {
        out->differing = r->u.reading->differing;
        out->blank = r->u.reading->blank;
    }
    out->attempt = r->attempt;
    out->exit_code = exit_code;
    // An update that went on to its blocks on an echo of the probe has no time to show until a
    // device answers.
    out->link_ms = r->u.device_answered ? r->link_ms : 0;
    out->at_ms = r->stop_ms != 0 ? r->stop_ms : ms_since(r->opened_us);
    out->phase = r->phase;
    out->unit = r->unit;
    out->passed = r->passed;
    out->failed = r->failed;
    out->outcome = r->outcome;
    out->device_crc = r->u.remote_crc;
    out->in_unit = r->in_unit ? 1 : 0;
    out->recorded = r->recorded;
    snprintf(out->ended_time, sizeof out->ended_time, "%s", r->ended_time);
    snprintf(out->record_id, sizeof out->record_id, "%s", r->record_id);
    snprintf(out->status, sizeof out->status, "%s", status_text());
    snprintf(out->text, sizeof out->text, "%s", text);
    describe_identity(r, out);
    if (r->serial_taken || r->serial_kept) {
        snprintf(out->unit_serial, sizeof out->unit_serial, "%s", r->unit_serial);
        bool acknowledged = r->u.offset >= r->u.field_offset + r->u.field_length;
        out->serial = r->serial_kept ? SERIAL_KEPT : acknowledged ? SERIAL_NEW : SERIAL_UNCONFIRMED;
    }
}

static void post_report(const worker_state *r, const update_report *rep)
{
    // Nobody reads any more: the command was killed.
    if (!send_to_command(r->job->report_channel, rep, sizeof *rep))
        command_gone = true;
}

static void send_report(worker_state *r, report_kind kind, int exit_code, const char *text)
{
    update_report rep;
    make_report(r, kind, exit_code, text, &rep);
    r->last = rep;
    post_report(r, &rep);
}

// --read, --check: what was read goes up ahead of the end, in pieces that fit a report: the
// bytes, or the check's bit a block.
static void send_read_data(worker_state *r)
{
    const unit_read *rd = &r->reading;
    if (r->u.state != STATE_READ_DONE)
        return;
    const uint8_t *data = rd->kind == READ_BYTES ? rd->bytes : rd->differs;
    int32_t length = rd->kind == READ_BYTES ? rd->length : (rd->blocks + 7) / 8;
    for (int32_t at = 0; at < length; at += REPORT_DATA_CAPACITY) {
        update_report rep;
        make_report(r, REPORT_DATA, 0, "", &rep);
        rep.offset = at;
        rep.data_length = length - at < REPORT_DATA_CAPACITY ? length - at : REPORT_DATA_CAPACITY;
        memcpy(rep.data, data + at, (size_t)rep.data_length);
        post_report(r, &rep);
    }
}

static void report_changes(worker_state *r)
{
    const update_report *l = &r->last;
    if (l->state != r->u.state || l->offset != r->u.offset || l->attempt != r->attempt || l->phase != r->phase ||
        l->unit != r->unit || l->in_unit != (r->in_unit ? 1 : 0) || l->device_crc != r->u.remote_crc ||
        strcmp(l->status, status_text()) != 0)
        send_report(r, REPORT_PROGRESS, 0, "");
}

// The state whose request is outstanding: while the engine checks which unit is in, the one
// it goes back to.
static update_state position_state(const updater *u)
{
    if (u->state == STATE_AWAIT_FIELD)
        return STATE_AWAIT_BLOCK_ACK;
    return u->state == STATE_AWAIT_UNIT_CHECK || u->state == STATE_OTHER_UNIT ? u->resume_state : u->state;
}

// Where an update that is stopped now stands, for the line that says it stopped.
static void describe_position(const updater *u, char *out, size_t capacity)
{
    switch (position_state(u)) {
    case STATE_AWAIT_BLOCK_ACK:
        snprintf(out, capacity, "at block %d of %d (0x%x)", u->offset / BLOCK_SIZE + 1, u->image_size / BLOCK_SIZE,
                 (unsigned)(u->flash_base + (uint32_t)u->offset));
        break;
    case STATE_AWAIT_VERIFY: snprintf(out, capacity, "while verifying, every block sent"); break;
    case STATE_AWAIT_RESET: snprintf(out, capacity, "while resetting the device, the image verified"); break;
    default: snprintf(out, capacity, "while waiting for the device"); break;
    }
}

// A time limit ran out: another program reading the port takes the device's answers.
static void name_other_users(const char *port_path, char *text, size_t capacity)
{
    char users[REPORT_TEXT_CAPACITY];
    if (port_other_users(port_path, users, sizeof users) <= 0)
        return;
    // Cut to the room left: the names are the end of the line.
    size_t used = strlen(text);
    if (used + 1 < capacity)
        snprintf(text + used, capacity - used, "; the port is also open in %.*s", (int)(capacity - used - 1), users);
}

// --serial-at: each unit's field starts as the image has it, and the engine waits at its block.
static void set_up_field(worker_state *r)
{
    const update_job *job = r->job;
    r->serial_taken = false;
    r->serial_kept = false;
    r->unit_serial[0] = '\0';
    if (job->serial.format.length <= 0)
        return;
    r->u.field_read = job->serial.new_serial ? NULL : &r->field_read;
    int32_t offset = (int32_t)(job->serial.address - FLASH_BASE);
    memcpy(job->image + offset, r->placeholder, (size_t)job->serial.format.length);
    r->u.field_offset = offset;
    r->u.field_length = job->serial.format.length;
}

// The engine waits at the block that holds the unit's field: the next number, taken from the
// counter (on the disk before the block goes out), is written into the image. While none can be
// taken (every number handed out, or the counter unwritable) the port pauses, saying why, and
// tries again every second; the unit waits in its bootloader.
static void fill_serial(worker_state *r)
{
    const update_job *job = r->job;
    if (r->serial_retry_us != 0 && monotonic_us() < r->serial_retry_us)
        return;
    const serial_format *f = &job->serial.format;
    // A unit back for rework keeps the serial its field holds: written again as it is.
    const uint8_t *held = r->field_read.bytes;
    if (r->u.field_held && !is_serial_placeholder(f, held, NULL) && memcmp(held, r->placeholder, (size_t)f->length) != 0) {
        memcpy(job->image + r->u.field_offset, held, (size_t)f->length);
        describe_serial(f, held, r->unit_serial, sizeof r->unit_serial);
        r->serial_kept = true;
        trace(" . Serial %s kept: the unit holds it at %#x\n", r->unit_serial, (unsigned)job->serial.address);
        field_filled(&r->u);
        return;
    }
    uint8_t field[SERIAL_FIELD_MAX];
    char reason[REPORT_TEXT_CAPACITY];
    int taken = take_unit_serial(&job->serial, field, r->unit_serial, sizeof r->unit_serial, reason, sizeof reason);
    // The bench's wait is not the unit's silence, nor a stall of its update.
    r->progress_us = r->answer_us = monotonic_us();
    if (taken != SERIAL_TAKEN) {
        r->serial_retry_us = monotonic_us() + (uint64_t)RECORD_RETRY_MS * 1000u;
        if (r->phase != PHASE_RECORD_PAUSED) {
            r->phase_before_pause = r->phase;
            r->phase = PHASE_RECORD_PAUSED;
            char said[REPORT_TEXT_CAPACITY];
            snprintf(said, sizeof said, "unit %d: no serial number: %.200s", (int)r->unit + 1, reason);
            send_report(r, REPORT_PROGRESS, 0, said);
            trace("\n%sno serial number for the unit: %s\n", PORT_NOTICE, reason);
        }
        return;
    }
    r->serial_retry_us = 0;
    if (r->phase == PHASE_RECORD_PAUSED)
        r->phase = r->phase_before_pause;
    memcpy(job->image + r->u.field_offset, field, (size_t)job->serial.format.length);
    r->serial_taken = true;
    trace(" . Serial %s at %#x\n", r->unit_serial, (unsigned)job->serial.address);
    field_filled(&r->u);
}

static void start_attempt(worker_state *r)
{
    r->attempt++;
    r->attempt_us = monotonic_us();
    r->link_ms = 0;
    r->u.state = STATE_START;
}

// Polls back to back: the engine's own waits (the read's time-outs, the pause after a probe)
// pace it. Only a poll that returned at once, as on a port whose other end is gone, is
// followed by a short sleep, so that it cannot spin a core.
static int run_engine(worker_state *r, char *text, size_t capacity)
{
    const update_job *job = r->job;
    char where[POSITION_CAPACITY];
    for (;;) {
        uint64_t before = monotonic_us();
        int32_t state = r->u.state, offset = r->u.offset, attempt = r->attempt;
        bool was_checking = checking_unit(&r->u);
        uint32_t check_answers = r->u.check_answers;
        poll_updater(&r->u);
        if (r->u.state == STATE_AWAIT_FIELD)
            fill_serial(r);
        fflush(stdout); // the poll's trace, in one write where the trace is buffered
        if (r->link_ms == 0 && (r->u.state == STATE_AWAIT_BLOCK_ACK || r->u.state == STATE_AWAIT_QUERY))
            r->link_ms = ms_since(r->opened_us);
        // A unit exists from its first real answer: an echoing adapter's copies of the requests
        // make none, even once the engine has gone on to the blocks.
        if (r->u.device_answered && !r->in_unit) {
            r->answered = true;
            r->in_unit = true;
            r->progress_us = r->answer_us = monotonic_us();
            if (r->phase == PHASE_WAITING_UNIT)
                r->phase = PHASE_UPDATING;
        }
        if (r->u.state == STATE_DONE) {
            report_changes(r);
            snprintf(text, capacity, "verified");
            r->outcome = UNIT_VERIFIED;
            return EXIT_VERIFIED;
        }
        if (r->u.state == STATE_READ_DONE || r->u.state == STATE_NO_ANSWER) {
            report_changes(r);
            int code = reading_outcome(&r->u, text, capacity);
            // --check --continuous: a unit that stopped answering mid-check was taken out.
            r->outcome = code == EXIT_VERIFIED ? UNIT_HOLDS_IMAGE : code == EXIT_VERIFY_FAILED ? UNIT_DIFFERS : UNIT_LEFT;
            if (r->outcome == UNIT_LEFT && job->continuous) {
                snprintf(text, capacity, "interrupted: the unit stopped answering at block %d of %d of its check",
                         (int)(r->u.offset / BLOCK_SIZE) + 1, (int)(r->u.reading->total / BLOCK_SIZE));
                return EXIT_VERIFY_FAILED;
            }
            return code;
        }
        if (r->u.state == STATE_OTHER_UNIT) {
            // Another unit answered the check: this one was taken out, and the next is in.
            report_changes(r);
            r->next_unit_in = true;
            if (r->u.resume_state == STATE_AWAIT_RESET) {
                snprintf(text, capacity, "verified; reset unconfirmed: another unit answered after the reset");
                r->outcome = UNIT_RESET_UNCONFIRMED;
                return EXIT_RESET_UNCONFIRMED;
            }
            describe_position(&r->u, where, sizeof where);
            snprintf(text, capacity, "interrupted %s: another unit %s", where,
                     r->u.other_by_id ? "was put in" : "answered");
            r->outcome = UNIT_LEFT;
            return EXIT_VERIFY_FAILED;
        }
        if (r->u.state == STATE_FAILED) {
            report_changes(r);
            if (r->attempt > job->retries) {
                snprintf(text, capacity, "verify failed");
                r->outcome = UNIT_VERIFY_FAILED;
                return EXIT_VERIFY_FAILED;
            }
            start_attempt(r);
            trace(" . Verify failed: starting attempt %d of %d\n", (int)r->attempt, (int)job->retries + 1);
            set_status("Contacting Device...");
        }
        // Asking whether the unit is the same, and the request sent again once it is, is no
        // progress: a unit that answers the check but never the request still stalls.
        bool checking = checking_unit(&r->u) || was_checking;
        if ((r->u.state != state && !checking) || r->u.offset != offset || r->attempt != attempt)
            r->progress_us = r->answer_us = monotonic_us();
        // Each answer to a check is a unit in the fixture: it did not stop answering.
        if ((was_checking && !checking_unit(&r->u)) || r->u.check_answers != check_answers)
            r->answer_us = monotonic_us();
        if (r->u.unit_id_unanswered && !r->said_no_unit_id) {
            r->said_no_unit_id = true;
            // The first block's line, begun in the same poll, is still open.
            trace("\n%sa unit does not answer at %#x (--unit-id-at): units are told apart by their flash\n",
                  PORT_NOTICE, (unsigned)job->unit_id_address);
        }
        if (r->u.state == STATE_AWAIT_UNIT_CHECK && state != STATE_AWAIT_UNIT_CHECK)
            r->check_since_us = monotonic_us();
        report_changes(r);
        describe_position(&r->u, where, sizeof where);
        char failure[PORT_TEXT_CAPACITY];
        int error = port_failure(r->u.port, failure, sizeof failure);
        if (error != PORT_WORKS && job->continuous) {
            r->lost = true;
            r->outcome = UNIT_ADAPTER_LOST;
            if (error == PORT_GONE)
                snprintf(text, capacity, "adapter lost %s", where);
            else
                snprintf(text, capacity, "adapter lost (%.120s) %.100s", failure, where);
            return r->answered ? EXIT_VERIFY_FAILED : NO_UNIT;
        }
        if (error != PORT_WORKS) {
            if (error == PORT_GONE)
                snprintf(text, capacity, "the adapter went away %s", where);
            else
                snprintf(text, capacity, "the port failed (%.120s) %.100s", failure, where);
            return EXIT_PORT_ERROR;
        }
        if (stop_requested()) {
            snprintf(text, capacity, "interrupted %s", where);
            r->outcome = UNIT_STOPPED;
            return job->continuous && !r->answered ? NO_UNIT : EXIT_INTERRUPTED;
        }
        // The first Ctrl-C lets a unit in progress finish; no new one starts.
        if (finish_requested() && !r->answered)
            return NO_UNIT;
        // The image is in flash and verified: a limit that runs out now leaves the device
        // updated, its restart unconfirmed.
        bool verified = position_state(&r->u) == STATE_AWAIT_RESET;
        // A unit that was reset runs its application, and is silent: once it has not answered
        // the check for the leave silence it is gone, its restart unconfirmed.
        if (verified && r->u.state == STATE_AWAIT_UNIT_CHECK && ms_since(r->check_since_us) >= LEAVE_SILENCE_MS) {
            snprintf(text, capacity, "verified; reset unconfirmed: the unit was silent after its reset");
            r->outcome = UNIT_RESET_UNCONFIRMED;
            return EXIT_RESET_UNCONFIRMED;
        }
        if (job->wait_ms != 0 && !r->u.device_answered && ms_since(r->attempt_us) > job->wait_ms) {
            snprintf(text, capacity, "no answer from the device within %.3g s", job->wait_ms / 1000.0);
            name_other_users(job->port_path, text, capacity);
            return EXIT_TIME_LIMIT;
        }
        if (job->timeout_ms != 0 && ms_since(r->opened_us) > job->timeout_ms) {
            if (verified) {
                snprintf(text, capacity, "verified; reset unconfirmed: no acknowledgement within the time limit of %.3g s",
                         job->timeout_ms / 1000.0);
                return EXIT_RESET_UNCONFIRMED;
            }
            snprintf(text, capacity, "time limit of %.3g s passed %s", job->timeout_ms / 1000.0, where);
            name_other_users(job->port_path, text, capacity);
            return EXIT_TIME_LIMIT;
        }
        // With unit checks the same unit answers its check while it is in: only silence, or no
        // progress, for ANSWERING_STALLS stall limits ends its update. A silent unit is asked the
        // check all along: its own ID, or without one a flash that holds what was written (block
        // by block), resumes it; another ID, or other flash, ends it as another unit. So a unit
        // still in but silent for a while is not taken for one that left, and updated again.
        uint32_t stalled_ms = (uint32_t)((monotonic_us() - r->progress_us) / 1000u);
        uint32_t silent_ms = (uint32_t)((monotonic_us() - r->answer_us) / 1000u);
        uint64_t silence_limit = (uint64_t)ANSWERING_STALLS * job->stall_ms;
        if (r->answered && job->stall_ms != 0 && job->continuous && !verified &&
            (silent_ms > silence_limit || stalled_ms > (uint64_t)ANSWERING_STALLS * job->stall_ms)) {
            r->outcome = UNIT_LEFT;
            if (silent_ms > silence_limit)
                snprintf(text, capacity, "interrupted: the unit stopped answering %s", where);
            else
                snprintf(text, capacity, "interrupted: no progress for %.3g s %s, though the unit answers",
                         ANSWERING_STALLS * (job->stall_ms / 1000.0), where);
            return EXIT_VERIFY_FAILED;
        }
        if (r->answered && job->stall_ms != 0 && stalled_ms > job->stall_ms && (verified || !job->continuous)) {
            r->outcome = verified ? UNIT_RESET_UNCONFIRMED : UNIT_LEFT;
            if (verified) {
                snprintf(text, capacity, "verified; reset unconfirmed: no acknowledgement for %.3g s",
                         job->stall_ms / 1000.0);
                return EXIT_RESET_UNCONFIRMED;
            }
            snprintf(text, capacity, "no progress for %.3g s %s", job->stall_ms / 1000.0, where);
            name_other_users(job->port_path, text, capacity);
            return EXIT_TIME_LIMIT;
        }
        if (monotonic_us() - before < 1000)
            sleep_ms(1);
    }
}

// One update: its record, written here as with --continuous, so that it is written even when
// the command is gone (killed). The command holds it until REPORT_RECORDED, and writes it itself
// if this process dies first. One try: a record that cannot be written goes to standard error.
static void record_update(worker_state *r, int exit_code)
{
    if (!records_wanted())
        return;
    update_report unit = r->last;
    char reason[RECORD_REASON_CAPACITY];
    static char line[RECORD_LINE_CAPACITY];
    r->recorded = 1;
    const char *outcome = r->job->mode != MODE_UPDATE ? reading_outcome_name(r->job->mode, exit_code) : outcome_name(exit_code);
    if (record_port_unit(r->job->index, &unit, exit_code, outcome, reason, sizeof reason,
                         line, sizeof line) != 0) {
        fprintf(stderr, "firmware-update: %s: %s; the record that was not written:\n%s", r->job->port_path, reason,
                line);
        r->recorded = 2;
    }
    send_report(r, REPORT_RECORDED, exit_code, unit.text);
}

// The start of a port's process's work, the same for one update and for units: its stops, the
// engine, and the trace's first lines, as the window tool writes them.
static void start_work(worker_state *r, const update_job *job, uint8_t *frame)
{
    memset(r, 0, sizeof *r);
    r->job = job;
    r->last.state = -1;
    catch_port_stops(job->continuous);
    updater_init(&r->u, frame, FRAME_CAPACITY, job->image, job->image_size);
    r->u.port_path = job->port_path;
    r->u.reads_by_frame = true; // as open_update_port sets every port up (ports.h)
    if (job->serial.format.length > 0)
        memcpy(r->placeholder, job->image + (job->serial.address - FLASH_BASE), (size_t)job->serial.format.length);
    set_up_field(r);
    // A read sends no image.
    if (job->mode != MODE_READ) {
        trace("\nFlash Image Base %#x\n", r->u.flash_base);
        trace("Flash Image Size %#x bytes\n", (unsigned)r->u.image_size);
    }
    trace(" . Opening serial port %s at %ld baud\n", job->port_path, (long)LINE_BAUD_RATE);
    fflush(stdout);
    r->opened_us = monotonic_us();
}

int update_port(const update_job *job)
{
    static worker_state r;
    static uint8_t frame[FRAME_CAPACITY];
    start_work(&r, job, frame);
    updater *u = &r.u;
    char text[REPORT_TEXT_CAPACITY];
    char reason[PORT_TEXT_CAPACITY];
    start_attempt(&r);
    r.progress_us = r.attempt_us;
    u->port = open_update_port(job->port_path, reason, sizeof reason);
    if (u->port == NO_PORT) {
        snprintf(text, sizeof text, "%s", reason);
        stamp_unit_end(&r);
        send_report(&r, REPORT_END, EXIT_PORT_ERROR, text);
        record_update(&r, EXIT_PORT_ERROR);
        return EXIT_PORT_ERROR;
    }
    // The command shows this line on standard error too (run_ports.cpp, PORT_NOTICE).
    const char *notice = port_notice(u->port, job->port_path);
    if (notice[0] != '\0')
        trace("%s%s\n", PORT_NOTICE, notice);
    set_status("Contacting Device...");
    // A read takes the blocks' place once the unit has answered its probe.
    if (job->mode == MODE_READ)
        start_read(u, &r.reading, job->read_address, job->read_length);
    else if (job->mode == MODE_CHECK)
        start_check(u, &r.reading);
    int code = run_engine(&r, text, sizeof text);
    r.stop_ms = ms_since(r.opened_us);
    r.in_unit = false;
    stamp_unit_end(&r);
    fflush(stdout);
    close_update_port(u->port);
    send_read_data(&r);
    send_report(&r, REPORT_END, code, text);
    record_update(&r, code);
    return code;
}

// What waiting for a unit to leave comes to.
enum {
    LEAVE_PORT_FAILED = -1,
    LEAVE_WAITING = 0, // it is still in, or a stop came
    LEAVE_GONE = 1,    // it was taken out, and no unit is in yet
    LEAVE_NEXT_IN = 2  // another unit answered: it is in already
};

// Asks the unit in the fixture for the CRC of the whole image's range for about `for_ms`. The
// unit that ended answers the CRC it ended with (the image's when it was verified, its own when
// it failed); any other CRC is another unit's flash, with or without silence between. Silence
// for LEAVE_SILENCE_MS (counted from *silent_since) is a leave where r->silence_leaves; a failed
// unit stays in its bootloader, and one that falls silent (a contact bounce) and answers again
// with its CRC is still the same unit: only FAILED_LEAVE_SILENCE_MS shows that it left.
static int watch_for_leave(worker_state *r, uint64_t *silent_since, uint32_t for_ms)
{
    uint64_t until = monotonic_us() + (uint64_t)for_ms * 1000u;
    do {
        int32_t crc = query_unit_crc(&r->u, r->job->image_size);
        report_changes(r);
        char failure[PORT_TEXT_CAPACITY];
        if (port_failure(r->u.port, failure, sizeof failure) != PORT_WORKS)
            return LEAVE_PORT_FAILED;
        uint64_t now = monotonic_us();
        if (crc >= 0 && r->ended_crc >= 0 && crc != r->ended_crc) {
            trace(" . Another unit answered: CRC %#x, unit %d's %#x\n", (unsigned)crc, (int)r->unit,
                  (unsigned)r->ended_crc);
            return LEAVE_NEXT_IN;
        }
        // A unit whose ID is known is told by it too: a blank unit put in for a failed one whose
        // flash took nothing answers the same CRC, and a quick swap is no silence.
        if (r->u.unit_id_known) {
            int32_t id = query_crc_at(&r->u, r->job->unit_id_address, r->job->unit_id_length);
            uint16_t own = crc16(r->u.unit_id, r->job->unit_id_length);
            if (id >= 0 && id != (int32_t)own) {
                trace(" . Another unit answered: its ID's CRC %#x, unit %d's %#x\n", (unsigned)id, (int)r->unit,
                      (unsigned)own);
                return LEAVE_NEXT_IN;
            }
            crc = crc >= 0 ? crc : id;
        }
        if (crc >= 0)
            *silent_since = now;
        else if ((now - *silent_since) / 1000u >= (r->silence_leaves ? LEAVE_SILENCE_MS : FAILED_LEAVE_SILENCE_MS))
            return LEAVE_GONE;
    } while (monotonic_us() < until && !stop_requested());
    return LEAVE_WAITING;
}

// Until the unit that ended has left (watch_for_leave). A unit that failed is never updated
// again while it is in. LEAVE_WAITING when a stop came first.
static int wait_for_leave(worker_state *r)
{
    uint64_t silent_since = monotonic_us();
    for (;;) {
        if (stop_requested() || finish_requested())
            return LEAVE_WAITING;
        int seen = watch_for_leave(r, &silent_since, LEAVE_SILENCE_MS);
        if (seen != LEAVE_WAITING)
            return seen;
    }
}

// The adapter went away: waits for its path to come back (a /dev/serial/by-id name does, with
// the adapter) and opens it again. False when a stop came first.
static bool reopen_port(worker_state *r)
{
    const update_job *job = r->job;
    close_update_port(r->u.port);
    r->u.port = NO_PORT;
    r->phase = PHASE_ADAPTER_LOST;
    report_changes(r);
    trace(" . The adapter went away: waiting for %s to come back\n", job->port_path);
    fflush(stdout);
    char reason[PORT_TEXT_CAPACITY];
    for (;;) {
        if (stop_requested() || finish_requested())
            return false;
        sleep_ms(REOPEN_PAUSE_MS);
        port_handle port = open_update_port(job->port_path, reason, sizeof reason);
        if (port != NO_PORT) {
            r->u.port = port;
            look_up_adapter_again(job->index);
            trace(" . %s is back\n", job->port_path);
            return true;
        }
    }
}

// A unit has ended, whatever the outcome: its report goes up to the command (unit_ended in
// run_ports.cpp), which shows it at once. The next unit starts only after this returns.

// --continuous: the unit's report, then its record, before any further unit starts. While the
// record cannot be written (a full disk, a stick pulled out) the port pauses, saying why on its
// line, and tries again every second; a stop gives up, and the record goes to standard error so
// that it is not lost. Returns false when the record was not written.
static bool send_unit_end(worker_state *r, int exit_code, const char *text)
{
    stamp_unit_end(r);
    send_report(r, REPORT_UNIT, exit_code, text);
    if (!records_wanted())
        return true;
    update_report unit = r->last;
    char reason[RECORD_REASON_CAPACITY];
    static char line[RECORD_LINE_CAPACITY];
    uint64_t silent_since = 0;
    while (record_port_unit(r->job->index, &unit, exit_code, unit_outcome_name(unit.outcome), reason,
                            sizeof reason, line, sizeof line) != 0) {
        if (stop_requested()) {
            fprintf(stderr, "firmware-update: %s: %s; the record that was not written:\n%s", r->job->port_path,
                    reason, line);
            r->recorded = 2;
            send_report(r, REPORT_RECORDED, exit_code, text);
            return false;
        }
        if (r->phase != PHASE_RECORD_PAUSED) {
            r->phase = PHASE_RECORD_PAUSED;
            char said[REPORT_TEXT_CAPACITY];
            snprintf(said, sizeof said, "unit %d: %.220s", (int)unit.unit, reason);
            send_report(r, REPORT_PROGRESS, 0, said);
            silent_since = monotonic_us();
        }
        // The operator may take the unit out meanwhile, and put the next one in: watch for it,
        // so that the next unit is not taken for this one once the record is written.
        char failure[PORT_TEXT_CAPACITY];
        if (r->left_while_paused || port_failure(r->u.port, failure, sizeof failure) != PORT_WORKS)
            sleep_ms(RECORD_RETRY_MS);
        else if (watch_for_leave(r, &silent_since, RECORD_RETRY_MS) > LEAVE_WAITING)
            r->left_while_paused = true;
    }
    r->recorded = 1;
    send_report(r, REPORT_RECORDED, exit_code, text);
    return true;
}

// A unit whose lost answer only the flash's CRC could follow may have been swapped for one that
// answers alike (blank, or holding the same blocks): a line that says what the unit holds says
// so too (one interrupted claims nothing of it; its record's identity still says unconfirmed).
static void say_identity_unconfirmed(const worker_state *r, char *text, size_t capacity)
{
    bool claims = r->outcome == UNIT_VERIFIED || r->outcome == UNIT_VERIFY_FAILED || r->outcome == UNIT_RESET_UNCONFIRMED;
    if (r->u.unit_id_known || !r->u.crc_checked || !claims)
        return;
    size_t used = strlen(text);
    if (used + 1 < capacity)
        snprintf(text + used, capacity - used, "; identity unconfirmed: a lost answer was checked by the flash alone%s",
                 r->job->unit_id_length > 0 ? ", the unit gave no ID" : "");
}

// What tells the unit that ended from the next while it is waited for to leave.
static void note_ended_unit(worker_state *r)
{
    r->ended_crc = -1;
    r->silence_leaves = true;
    if (r->outcome == UNIT_VERIFIED || r->outcome == UNIT_RESET_UNCONFIRMED) {
        r->ended_crc = (int32_t)crc16(r->job->image, r->job->image_size);
    } else if (r->outcome == UNIT_HOLDS_IMAGE || r->outcome == UNIT_DIFFERS) {
        // A checked unit stays in its bootloader, answering the CRC it was found with; only silence
        // or another CRC shows that it left.
        r->ended_crc = r->reading.unit_crc;
    } else if (r->outcome == UNIT_VERIFY_FAILED && r->u.remote_crc >= 0) {
        r->ended_crc = r->u.remote_crc;
        r->silence_leaves = false;
    } else if (r->outcome == UNIT_LEFT && !r->next_unit_in && !r->lost) {
        // It stopped short: what its flash holds now is what it answers while it is still in.
        r->ended_crc = query_unit_crc(&r->u, r->job->image_size);
    }
}

static void start_unit(worker_state *r, uint8_t *frame)
{
    const update_job *job = r->job;
    port_handle port = r->u.port;
    updater_init(&r->u, frame, FRAME_CAPACITY, job->image, job->image_size);
    r->u.port = port;
    r->u.port_path = job->port_path;
    r->u.reads_by_frame = true;
    r->attempt = 0;
    r->answered = false;
    r->in_unit = false;
    r->lost = false;
    r->stop_ms = 0;
    r->next_unit_in = false;
    r->ended_time[0] = '\0';
    r->record_id[0] = '\0';
    r->recorded = 0;
    r->phase = PHASE_WAITING_UNIT;
    // Units come and go in the fixture: a lost answer is followed by a check that the unit
    // that answers is still this one.
    r->u.confirm_unit = true;
    r->u.unit_id_address = job->unit_id_address;
    r->u.unit_id_length = job->unit_id_length;
    r->u.id_read = job->unit_id_length > 0 ? &r->id_read : NULL;
    set_up_field(r);
    // A QA station checks each unit: the read takes the blocks' place once it has answered.
    if (job->mode == MODE_CHECK)
        start_check(&r->u, &r->reading);
    start_attempt(r);
    r->progress_us = r->attempt_us;
    set_status("Contacting Device...");
    trace(" . Waiting for unit %d\n", (int)r->unit + 1);
}

int update_units(const update_job *job)
{
    static worker_state r;
    static uint8_t frame[FRAME_CAPACITY];
    start_work(&r, job, frame);
    r.phase = PHASE_WAITING_UNIT;
    char text[REPORT_TEXT_CAPACITY];
    char reason[PORT_TEXT_CAPACITY];
    r.u.port = open_update_port(job->port_path, reason, sizeof reason);
    if (r.u.port == NO_PORT) {
        snprintf(text, sizeof text, "%s", reason);
        send_report(&r, REPORT_END, EXIT_PORT_ERROR, text);
        return EXIT_PORT_ERROR;
    }
    int worst = EXIT_VERIFIED;
    while (!stop_requested() && !finish_requested() && (job->units == 0 || r.unit < job->units)) {
        start_unit(&r, frame);
        int code = run_engine(&r, text, sizeof text);
        // Ended now: its report and its record follow, and a death from here on leaves no unit.
        r.in_unit = false;
        if (code != NO_UNIT) {
            r.unit++;
            r.stop_ms = ms_since(r.opened_us);
            if (unit_passed(r.outcome))
                r.passed++;
            else
                r.failed++;
            note_ended_unit(&r);
            say_identity_unconfirmed(&r, text, sizeof text);
            fflush(stdout);
            if (!send_unit_end(&r, code, text))
                worst = worse_exit_code(worst, EXIT_OUTPUT_ERROR);
            worst = worse_exit_code(worst, code);
            r.stop_ms = 0;
        }
        if (stop_requested())
            break;
        // The last unit has ended, however: an adapter that went away with it is not waited for.
        if (job->units != 0 && r.unit >= job->units)
            break;
        if (r.lost) {
            if (!reopen_port(&r))
                break;
            continue;
        }
        if (code == NO_UNIT)
            break;
        if (r.next_unit_in) {
            trace(" . Another unit is in: unit %d starts\n", (int)r.unit + 1);
            continue;
        }
        if (r.left_while_paused) {
            r.left_while_paused = false;
            trace(" . Unit %d taken out: ready for the next unit\n", (int)r.unit);
            continue;
        }
        port_phase leaving = unit_passed(r.outcome) ? PHASE_UNIT_LEAVING : PHASE_TAKE_OUT;
        int left = LEAVE_PORT_FAILED;
        // An adapter that goes away and comes back meanwhile leaves the unit where it was: it
        // is still waited for, not taken for the next.
        while (left == LEAVE_PORT_FAILED) {
            r.phase = leaving;
            report_changes(&r);
            left = wait_for_leave(&r);
            if (left == LEAVE_PORT_FAILED && !reopen_port(&r))
                left = LEAVE_WAITING;
        }
        if (left == LEAVE_NEXT_IN)
            trace(" . Another unit is in: unit %d starts\n", (int)r.unit + 1);
        else if (left == LEAVE_GONE)
            trace(" . Unit %d taken out: ready for the next unit\n", (int)r.unit);
        else
            break;
    }
    if (stop_requested())
        worst = worse_exit_code(worst, EXIT_INTERRUPTED);
    fflush(stdout);
    close_update_port(r.u.port);
    snprintf(text, sizeof text, "%d unit%s: %d %s, %d %s", (int)r.unit, r.unit == 1 ? "" : "s", (int)r.passed,
             job->mode == MODE_CHECK ? "hold the image" : "verified", (int)r.failed,
             job->mode == MODE_CHECK ? "do not" : "failed");
    send_report(&r, REPORT_END, worst, text);
    return worst;
}
