// devsim: the device model served on a pseudo-terminal in real time, so that a real port
// driver (or Wine's) can update it. The line is modelled at its baud rate in both directions.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "device_model.h"
#include "options.h"
#include "pty_line.h"
#include "pty_port.h"
#include "run_report.h"

enum {
    MAX_WAIT_NS = 10000000, // longest sleep, so signals, hang-ups and deadlines are seen soon
    MIN_WAIT_NS = 1000000,  // shortest sleep, but for the tool's writes, which wake it at once
    RESET_GRACE_MS = 250    // after the reset acknowledgement: time for the tool to read it
};

static const uint64_t NS_PER_MS = 1000000u;

static device_model the_device;
static pty_line the_line;
static volatile sig_atomic_t stop_requested;

static uint64_t now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

static void on_signal(int)
{
    stop_requested = 1;
}

// Says on stderr when a unit is taken out and when the next one is put in.
static void log_units(const options *o, const device_model *d, uint32_t *ended_seen, uint32_t *unit_seen)
{
    char text[128];
    if (d->units_ended != *ended_seen) {
        *ended_seen = d->units_ended;
        uint32_t last = d->units_ended - 1;
        const char *outcome = last < DEVICE_MAX_UNITS ? device_outcome_name(d->ended[last].outcome) : "out";
        snprintf(text, sizeof text, "unit %u taken out: %s", d->units_ended, outcome);
        log_event(o, text);
    }
    if (d->unit_present && d->unit != *unit_seen) {
        *unit_seen = d->unit;
        snprintf(text, sizeof text, "unit %u put in", d->unit);
        log_event(o, text);
    }
}

static void catch_signals(void)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

int main(int argc, char **argv)
{
    static options o;
    int parsed = parse_options(argc, argv, &o);
    if (parsed != 0)
        return parsed == 1 ? 0 : 2;
    catch_signals();

    uint64_t start = now_ns();
    device_init(&the_device, &o.faults, start / 1000u);
    pty_line_init(&the_line, o.baud);
    static port p;
    p.master = -1;
    if (!open_port(&o, &p))
        return 1;

    bool unplugged = false;
    uint64_t replug_at = 0;
    uint64_t reset_sent_at = 0;
    uint64_t line_done_at = 0;
    uint32_t ended_seen = 0, unit_seen = 1;
    bool failure_crossed = false; // the failed verify answer is on the tool's side of the line
    while (!stop_requested) {
        uint64_t now = now_ns();
        if (o.exit_after_ms && now - start >= o.exit_after_ms * NS_PER_MS)
            break;
        bool tool_closed = track_connection(&o, &p);
        if (tool_closed)
            pty_line_tool_gone(&the_line);
        bool heard = pty_line_read_tool(&the_line, &p, now);
        if (heard && !p.tool_open) {
            p.tool_open = true; // opened and written to since the last look
            log_event(&o, "the tool opened the port");
        }
        pty_line_run_device(&the_line, &the_device, &p, now);
        note_progress(&the_device, now - start);
        log_units(&o, &the_device, &ended_seen, &unit_seen);

        bool pull = o.unplug_after_blocks && the_device.stats.blocks >= o.unplug_after_blocks;
        // Once the verify answer that shows the failure has crossed the line and the tool has
        // taken it: the tool writes again. Crossing alone is not enough: a pulled pseudo-terminal
        // drops what its reader has not read yet, and on a loaded machine the tool would see an
        // adapter lost while verifying instead of the failure.
        if (o.unplug_when_failed && the_device.unit_failed && the_device.pending_count == 0 &&
            the_line.to_tool.count == 0) {
            if (failure_crossed && heard)
                pull = true;
            failure_crossed = true;
        }
        if (pull && !unplugged) {
            unplugged = true;
            close_port(&o, &p);
            pty_line_clear(&the_line);
            replug_at = now + o.replug_after_ms * NS_PER_MS;
            log_event(&o, "adapter pulled");
        }
        if (unplugged && p.master < 0 && now >= replug_at) {
            if (!open_port(&o, &p))
                break;
            log_event(&o, "adapter plugged back in");
        }
        pty_line_write_tool(&the_line, &p, now);

        if (o.exit_after_reset && the_line.reset_ack_end_ns != 0 && the_line.reset_ack_end_ns <= now &&
            the_line.to_tool.count == 0) {
            if (reset_sent_at == 0)
                reset_sent_at = now;
            if (tool_closed || !p.tool_open || now - reset_sent_at >= RESET_GRACE_MS * NS_PER_MS)
                break;
        }
        // The last unit is out: once its last answer has crossed, the line of units is over.
        if (the_device.line_ended && the_device.pending_count == 0 && the_line.to_tool.count == 0) {
            if (line_done_at == 0)
                line_done_at = now;
            if (tool_closed || !p.tool_open || now - line_done_at >= RESET_GRACE_MS * NS_PER_MS)
                break;
        }

        uint64_t next = pty_line_next_event(&the_line, &the_device, now + MAX_WAIT_NS);
        if (unplugged && p.master < 0 && replug_at < next)
            next = replug_at;
        // Bytes for the tool go out in bursts, as a USB adapter hands them over in packets: a
        // wake-up for each byte (and a read on the tool's side for each) cost both processes
        // more than the update itself.
        if (next > now && next - now < MIN_WAIT_NS)
            next = now + MIN_WAIT_NS;
        if (next > now)
            wait_for_port(&p, next - now);
    }

    print_report(&the_device, the_line.overflows, o.quiet);
    if (o.dump_path && !dump_flash(&the_device, o.dump_path))
        fprintf(stderr, "devsim: cannot write %s: %s\n", o.dump_path, strerror(errno));
    close_port(&o, &p);
    return 0;
}
