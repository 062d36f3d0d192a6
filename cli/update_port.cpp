#include "update_port.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "command_line.h"
#include "frame_codec.h"
#include "host_posix.h"
#include "platform.h"
#include "port_list_posix.h"
#include "port_posix.h"
#include "updater.h"

enum {
    POSITION_CAPACITY = 96 // "at block 1234 of 5678 (0x...)" and the like
};

static volatile sig_atomic_t stop_requested;

static void on_stop_signal(int)
{
    stop_requested = 1;
}

struct run {
    const update_job *job;
    updater u;
    uint64_t opened_us;
    uint64_t attempt_us;
    uint32_t link_ms;
    uint32_t stop_ms; // when the engine was stopped (0: running)
    bool answered;    // the device has answered in some attempt: the stall limit applies
    uint64_t progress_us; // the last change of state, offset or attempt
    int32_t attempt;
    update_report last; // the last report sent, to send only changes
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
    rep.link_ms = r->link_ms;
    rep.at_ms = r->stop_ms != 0 ? r->stop_ms : ms_since(r->opened_us);
    snprintf(rep.status, sizeof rep.status, "%s", status_text());
    snprintf(rep.text, sizeof rep.text, "%s", text);
    r->last = rep;
    ssize_t n;
    do
        n = write(r->job->report_fd, &rep, sizeof rep);
    while (n < 0 && errno == EINTR);
    // Nobody reads any more: the command was killed. Stop and let the port go.
    if (n < 0 && errno == EPIPE)
        stop_requested = 1;
}

static void report_changes(run *r)
{
    const update_report *l = &r->last;
    if (l->state != r->u.state || l->offset != r->u.offset || l->attempt != r->attempt ||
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
    if (port_users(port_path, users, sizeof users) <= 0)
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
        if (r->link_ms == 0 && r->u.state == STATE_AWAIT_BLOCK_ACK) {
            r->link_ms = ms_since(r->opened_us);
            r->answered = true;
        }
        if (r->u.state == STATE_DONE) {
            report_changes(r);
            snprintf(text, capacity, "verified");
            return EXIT_VERIFIED;
        }
        if (r->u.state == STATE_FAILED) {
            report_changes(r);
            if (r->attempt > job->retries) {
                snprintf(text, capacity, "verify failed");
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
        int error = posix_port_error(r->u.port);
        if (error != 0) {
            if (error == EIO || error == ENXIO || error == ENODEV)
                snprintf(text, capacity, "the adapter went away %s", where);
            else
                snprintf(text, capacity, "the port failed (%s) %s", strerror(error), where);
            return EXIT_PORT_ERROR;
        }
        if (stop_requested) {
            snprintf(text, capacity, "interrupted %s", where);
            return EXIT_INTERRUPTED;
        }
        // The image is in flash and verified: a limit that runs out now leaves the device
        // updated, its restart unconfirmed.
        bool verified = r->u.state == STATE_AWAIT_RESET;
        if (job->wait_ms != 0 && r->u.state <= STATE_AWAIT_LINK && ms_since(r->attempt_us) > job->wait_ms) {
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

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop_signal; // seen after the current poll, which waits 300 ms at most
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGHUP, &sa, NULL);
    signal(SIGPIPE, SIG_IGN);
    // The command started this process with them blocked, so none could come before the handler.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, NULL);

    updater *u = &r.u;
    updater_init(u, frame, FRAME_CAPACITY, job->image, job->image_size);
    u->port_path = job->port_path;
    trace("\nFlash Image Base %#x\n", u->flash_base);
    trace("Flash Image Size %#x bytes\n", (unsigned)u->image_size);
    trace(" . Opening serial port %s at %ld baud\n", job->port_path, (long)LINE_BAUD_RATE);
    fflush(stdout);

    char text[REPORT_TEXT_CAPACITY];
    char reason[PORT_REASON_CAPACITY];
    r.opened_us = monotonic_us();
    start_attempt(&r);
    r.progress_us = r.attempt_us;
    u->port = open_posix_port(job->port_path, LINE_BAUD_RATE, READ_END_FRAME, reason, sizeof reason);
    if (u->port == INVALID_HANDLE_VALUE) {
        snprintf(text, sizeof text, "%s", reason);
        send_report(&r, REPORT_END, EXIT_PORT_ERROR, text);
        return EXIT_PORT_ERROR;
    }
    // The command shows this line on standard error too (run_ports.cpp, PORT_NOTICE).
    if (posix_port_notice(u->port)[0] != '\0')
        trace("%s%s\n", PORT_NOTICE, posix_port_notice(u->port));
    set_status("Contacting Device...");
    int code = run_engine(&r, text, sizeof text);
    r.stop_ms = ms_since(r.opened_us);
    fflush(stdout);
    close_posix_port(u->port);
    send_report(&r, REPORT_END, code, text);
    return code;
}
