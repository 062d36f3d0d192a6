#include "update_port.h"

#include <stdio.h>
#include <string.h>

#include "cli_host.h"
#include "command_line.h"
#include "frame_codec.h"
#include "platform.h"
#include "port_records.h"
#include "progress_view.h"
#include "record.h"
#include "updater.h"

enum {
    POSITION_CAPACITY = 96, // "at block 1234 of 5678 (0x...)" and the like
    // --continuous: a unit has left once its probes went unanswered this long (two probes at
    // least: a probe and its read take 200 ms when nothing answers).
    LEAVE_SILENCE_MS = 500,
    REOPEN_PAUSE_MS = 200   // between tries to open a port whose adapter went away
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

struct run {
    const update_job *job;
    updater u;
    uint64_t opened_us;
    uint64_t attempt_us;
    uint32_t link_ms;
    uint32_t stop_ms; // when the engine was stopped (0: running)
    bool answered;    // the device has answered in some attempt: the stall limit applies
    bool in_unit;     // the device has answered (not an echo's copy) and its unit has not ended
    uint64_t progress_us; // the last change of state, offset or attempt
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
};

static uint32_t ms_since(uint64_t from_us)
{
    return (uint32_t)((monotonic_us() - from_us) / 1000u);
}

static void send_report(run *r, report_kind kind, int exit_code, const char *text)
{
    update_report rep;
    memset(&rep, 0, sizeof rep);
    rep.kind = kind;
    rep.state = r->u.state;
    rep.offset = r->u.offset;
    rep.image_size = r->job->image_size;
    rep.attempt = r->attempt;
    rep.exit_code = exit_code;
    // An update that went on to its blocks on an echo of the probe has no time to show until a
    // device answers.
    rep.link_ms = r->u.device_answered ? r->link_ms : 0;
    rep.at_ms = r->stop_ms != 0 ? r->stop_ms : ms_since(r->opened_us);
    rep.phase = r->phase;
    rep.unit = r->unit;
    rep.passed = r->passed;
    rep.failed = r->failed;
    rep.outcome = r->outcome;
    rep.device_crc = r->u.remote_crc;
    rep.in_unit = r->in_unit ? 1 : 0;
    snprintf(rep.status, sizeof rep.status, "%s", status_text());
    snprintf(rep.text, sizeof rep.text, "%s", text);
    r->last = rep;
    // Nobody reads any more: the command was killed.
    if (!send_to_command(r->job->report_channel, &rep, sizeof rep))
        command_gone = true;
}

static void report_changes(run *r)
{
    const update_report *l = &r->last;
    if (l->state != r->u.state || l->offset != r->u.offset || l->attempt != r->attempt || l->phase != r->phase ||
        l->unit != r->unit || l->in_unit != (r->in_unit ? 1 : 0) || l->device_crc != r->u.remote_crc ||
        strcmp(l->status, status_text()) != 0)
        send_report(r, REPORT_PROGRESS, 0, "");
}

// Where an update that is stopped now stands, for the line that says it stopped.
static void describe_position(const updater *u, char *out, size_t capacity)
{
    switch (u->state) {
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

static void start_attempt(run *r)
{
    r->attempt++;
    r->attempt_us = monotonic_us();
    r->link_ms = 0;
    r->u.state = STATE_START;
}

// Polls back to back: the engine's own waits (the read's time-outs, the pause after a probe)
// pace it. Only a poll that returned at once, as on a port whose other end is gone, is
// followed by a short sleep, so that it cannot spin a core.
static int run_engine(run *r, char *text, size_t capacity)
{
    const update_job *job = r->job;
    char where[POSITION_CAPACITY];
    for (;;) {
        uint64_t before = monotonic_us();
        int32_t state = r->u.state, offset = r->u.offset, attempt = r->attempt;
        poll_updater(&r->u);
        fflush(stdout); // the poll's trace, in one write where the trace is buffered
        if (r->link_ms == 0 && r->u.state == STATE_AWAIT_BLOCK_ACK)
            r->link_ms = ms_since(r->opened_us);
        // A unit exists from its first real answer: an echoing adapter's copies of the requests
        // make none, even once the engine has gone on to the blocks.
        if (r->u.device_answered && !r->in_unit) {
            r->answered = true;
            r->in_unit = true;
            r->progress_us = monotonic_us();
            if (r->phase == PHASE_WAITING_UNIT)
                r->phase = PHASE_UPDATING;
        }
        if (r->u.state == STATE_DONE) {
            report_changes(r);
            snprintf(text, capacity, "verified");
            r->outcome = UNIT_VERIFIED;
            return EXIT_VERIFIED;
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
        if (r->u.state != state || r->u.offset != offset || r->attempt != attempt)
            r->progress_us = monotonic_us();
        report_changes(r);
        describe_position(&r->u, where, sizeof where);
        char failure[HOST_REASON_CAPACITY];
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
        bool verified = r->u.state == STATE_AWAIT_RESET;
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
        if (r->answered && job->stall_ms != 0 && (monotonic_us() - r->progress_us) / 1000u > job->stall_ms) {
            r->outcome = verified ? UNIT_RESET_UNCONFIRMED : UNIT_LEFT;
            if (job->continuous && !verified) {
                snprintf(text, capacity, "interrupted: the unit stopped answering %s", where);
                return EXIT_VERIFY_FAILED;
            }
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

int update_port(const update_job *job)
{
    static run r;
    static uint8_t frame[FRAME_CAPACITY];
    memset(&r, 0, sizeof r);
    r.job = job;
    r.last.state = -1;

    catch_port_stops(false);

    updater *u = &r.u;
    updater_init(u, frame, FRAME_CAPACITY, job->image, job->image_size);
    u->port_path = job->port_path;
    trace("\nFlash Image Base %#x\n", u->flash_base);
    trace("Flash Image Size %#x bytes\n", (unsigned)u->image_size);
    trace(" . Opening serial port %s at %ld baud\n", job->port_path, (long)LINE_BAUD_RATE);
    fflush(stdout);

    char text[REPORT_TEXT_CAPACITY];
    char reason[HOST_REASON_CAPACITY];
    r.opened_us = monotonic_us();
    start_attempt(&r);
    r.progress_us = r.attempt_us;
    u->port = open_update_port(job->port_path, reason, sizeof reason);
    if (u->port == NO_PORT) {
        snprintf(text, sizeof text, "%s", reason);
        send_report(&r, REPORT_END, EXIT_PORT_ERROR, text);
        return EXIT_PORT_ERROR;
    }
    // The command shows this line on standard error too (run_ports.cpp, PORT_NOTICE).
    const char *notice = port_notice(u->port, job->port_path);
    if (notice[0] != '\0')
        trace("%s%s\n", PORT_NOTICE, notice);
    set_status("Contacting Device...");
    int code = run_engine(&r, text, sizeof text);
    r.stop_ms = ms_since(r.opened_us);
    r.in_unit = false;
    fflush(stdout);
    close_update_port(u->port);
    send_report(&r, REPORT_END, code, text);
    return code;
}

// One contact probe (the engine's own, with its pause) and its answer, an adapter's echo of the
// probe not counted: whether a unit is in the fixture.
static bool probe_answered(updater *u)
{
    enter_state(u, STATE_AWAIT_LINK);
    int32_t count = read_port(u->port, u->frame, u->frame_capacity);
    if (count < 0 || count > u->frame_capacity)
        count = 0;
    int32_t at = 0;
    if (u->sent_length > 0 && count >= u->sent_length && memcmp(u->frame, u->sent, (size_t)u->sent_length) == 0)
        at = u->sent_length;
    return count - at >= MIN_REPLY_LENGTH && frame_checksum_closes(u->frame + at, count - at);
}

// Probes for about `for_ms`: 1 once the unit has not answered for LEAVE_SILENCE_MS (counted
// from *silent_since), 0 while it still answers or not long enough, -1 when the port failed.
static int watch_for_leave(run *r, uint64_t *silent_since, uint32_t for_ms)
{
    uint64_t until = monotonic_us() + (uint64_t)for_ms * 1000u;
    do {
        bool answered = probe_answered(&r->u);
        report_changes(r);
        char failure[HOST_REASON_CAPACITY];
        if (port_failure(r->u.port, failure, sizeof failure) != PORT_WORKS)
            return -1;
        uint64_t now = monotonic_us();
        if (answered)
            *silent_since = now;
        else if ((now - *silent_since) / 1000u >= LEAVE_SILENCE_MS)
            return 1;
    } while (monotonic_us() < until && !stop_requested());
    return 0;
}

// Probes until the unit has not answered for LEAVE_SILENCE_MS. A unit that failed stays in its
// bootloader and answers: it is never updated again while it does. False when a stop came or
// the port failed first.
static bool wait_for_leave(run *r)
{
    uint64_t silent_since = monotonic_us();
    for (;;) {
        if (stop_requested() || finish_requested())
            return false;
        int seen = watch_for_leave(r, &silent_since, LEAVE_SILENCE_MS);
        if (seen != 0)
            return seen > 0;
    }
}

// The adapter went away: waits for its path to come back (a /dev/serial/by-id name does, with
// the adapter) and opens it again. False when a stop came first.
static bool reopen_port(run *r)
{
    const update_job *job = r->job;
    close_update_port(r->u.port);
    r->u.port = NO_PORT;
    r->phase = PHASE_ADAPTER_LOST;
    report_changes(r);
    trace(" . The adapter went away: waiting for %s to come back\n", job->port_path);
    fflush(stdout);
    char reason[HOST_REASON_CAPACITY];
    for (;;) {
        if (stop_requested() || finish_requested())
            return false;
        sleep_ms(REOPEN_PAUSE_MS);
        port_handle port = open_update_port(job->port_path, reason, sizeof reason);
        if (port != NO_PORT) {
            r->u.port = port;
            trace(" . %s is back\n", job->port_path);
            return true;
        }
    }
}

// A unit has ended, whatever the outcome: its report goes up to the command (unit_ended in
// run_ports.cpp), which shows it at once. The next unit starts only after this returns.
enum { RECORD_RETRY_MS = 1000 };

// --continuous: the unit's report, then its record, before any further unit starts. While the
// record cannot be written (a full disk, a stick pulled out) the port pauses, saying why on its
// line, and tries again every second; a stop gives up, and the record goes to standard error so
// that it is not lost. Returns false when the record was not written.
static bool send_unit_end(run *r, int exit_code, const char *text)
{
    send_report(r, REPORT_UNIT, exit_code, text);
    if (!records_wanted())
        return true;
    update_report unit = r->last;
    char reason[RECORD_REASON_CAPACITY];
    static char line[RECORD_CAPACITY];
    uint64_t silent_since = 0;
    while (record_port_unit(r->job->index, &unit, exit_code, unit_outcome_name(unit.outcome), false, 0, reason,
                            sizeof reason, line, sizeof line) != 0) {
        if (stop_requested()) {
            fprintf(stderr, "firmware-update: %s: %s; the record that was not written:\n%s", r->job->port_path,
                    reason, line);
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
        char failure[HOST_REASON_CAPACITY];
        if (r->left_while_paused || port_failure(r->u.port, failure, sizeof failure) != PORT_WORKS)
            sleep_ms(RECORD_RETRY_MS);
        else if (watch_for_leave(r, &silent_since, RECORD_RETRY_MS) > 0)
            r->left_while_paused = true;
    }
    return true;
}

static void start_unit(run *r, uint8_t *frame)
{
    const update_job *job = r->job;
    port_handle port = r->u.port;
    updater_init(&r->u, frame, FRAME_CAPACITY, job->image, job->image_size);
    r->u.port = port;
    r->u.port_path = job->port_path;
    r->attempt = 0;
    r->answered = false;
    r->in_unit = false;
    r->lost = false;
    r->stop_ms = 0;
    r->phase = PHASE_WAITING_UNIT;
    start_attempt(r);
    r->progress_us = r->attempt_us;
    set_status("Contacting Device...");
    trace(" . Waiting for unit %d\n", (int)r->unit + 1);
}

int update_units(const update_job *job)
{
    static run r;
    static uint8_t frame[FRAME_CAPACITY];
    memset(&r, 0, sizeof r);
    r.job = job;
    r.last.state = -1;
    catch_port_stops(true);

    updater_init(&r.u, frame, FRAME_CAPACITY, job->image, job->image_size);
    r.u.port_path = job->port_path;
    r.phase = PHASE_WAITING_UNIT;
    trace("\nFlash Image Base %#x\n", r.u.flash_base);
    trace("Flash Image Size %#x bytes\n", (unsigned)r.u.image_size);
    trace(" . Opening serial port %s at %ld baud\n", job->port_path, (long)LINE_BAUD_RATE);
    fflush(stdout);

    char text[REPORT_TEXT_CAPACITY];
    char reason[HOST_REASON_CAPACITY];
    r.opened_us = monotonic_us();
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
            if (r.outcome == UNIT_VERIFIED || r.outcome == UNIT_RESET_UNCONFIRMED)
                r.passed++;
            else
                r.failed++;
            fflush(stdout);
            if (!send_unit_end(&r, code, text))
                worst = worse_exit_code(worst, EXIT_OUTPUT_ERROR);
            worst = worse_exit_code(worst, code);
            r.stop_ms = 0;
        }
        if (stop_requested())
            break;
        if (r.lost) {
            if (!reopen_port(&r))
                break;
            continue;
        }
        if (code == NO_UNIT || (job->units != 0 && r.unit >= job->units))
            break;
        if (r.left_while_paused) {
            r.left_while_paused = false;
            trace(" . Unit %d taken out: ready for the next unit\n", (int)r.unit);
            continue;
        }
        r.phase = code == EXIT_VERIFIED || code == EXIT_RESET_UNCONFIRMED ? PHASE_UNIT_LEAVING : PHASE_TAKE_OUT;
        report_changes(&r);
        if (wait_for_leave(&r)) {
            trace(" . Unit %d taken out: ready for the next unit\n", (int)r.unit);
            continue;
        }
        char failure[HOST_REASON_CAPACITY];
        if (port_failure(r.u.port, failure, sizeof failure) == PORT_WORKS || !reopen_port(&r))
            break;
    }
    if (stop_requested())
        worst = worse_exit_code(worst, EXIT_INTERRUPTED);
    fflush(stdout);
    close_update_port(r.u.port);
    snprintf(text, sizeof text, "%d unit%s: %d verified, %d failed", (int)r.unit, r.unit == 1 ? "" : "s", (int)r.passed,
             (int)r.failed);
    send_report(&r, REPORT_END, worst, text);
    return worst;
}
