#include "run_ports.h"

#include <errno.h>
#include <string.h>

#include "console.h"
#include "fixture_state.h"
#include "frame_codec.h"
#include "host.h"
#include "port_records.h"
#include "progress_view.h"
#include "record.h"
#include "stops.h"
#include "summary.h"
#include "workers.h"

enum {
    TRACE_LINE_CAPACITY = 4096, // an "RX:" dump of a whole frame is 3 characters a byte
    POLL_WAIT_MS = 100,
    KILL_AFTER_US = 5000000     // after Ctrl-C, a port's process that has not stopped by then is killed
};

// What the command has read so far from a port's process: a trace line, and a report's bytes.
struct worker_input {
    size_t partial_length;
    int line_length;
    uint8_t partial[sizeof(update_report)];
    char line[TRACE_LINE_CAPACITY];
};

static worker_input processes[MAX_PORTS];
static port_run runs[MAX_PORTS];

static bool records_failed; // a record could not be written
// The record of each port's unit last reported, held until its process says it was written
// (REPORT_RECORDED): the command writes it if the process dies first.
static update_report held_records[MAX_PORTS];
static bool holding_record[MAX_PORTS];
static bool units_json;                   // --continuous: how each unit's line is printed
static uint32_t units_image_crc;
static bool units_unwritten;              // a unit's line could not be written
static bool stdout_broken;                // standard output failed, and standard error said so

// Standard output failed (the trace, a unit's line, the summary): said once, whatever failed
// first; the rest would only repeat it.
static void say_stdout_failed(const char *what, int error)
{
    if (stdout_broken)
        return;
    stdout_broken = true;
    if (view_is_live())
        view_erase();
    fprintf(stderr, "firmware-update: cannot write the %s on standard output: %s\n", what, strerror(error));
}

struct trace_out {
    FILE *to;      // --trace: standard output, or standard error with --json; else null
    FILE *log;     // --log, or null
    const char *log_path;
    bool prefixed; // several ports: each line after its port's name
    bool failed;   // a trace or log line could not be written
};

// The updates go on when their trace cannot be written; the command says so once, stops
// writing there, and ends with EXIT_OUTPUT_ERROR.
static void check_written(trace_out *t, FILE **out)
{
    if (!ferror(*out))
        return;
    int error = errno;
    if (*out == t->log)
        fprintf(stderr, "firmware-update: cannot write the log %s: %s\n", t->log_path, strerror(error));
    else if (*out == stdout)
        say_stdout_failed("trace", error);
    else
        fprintf(stderr, "firmware-update: cannot write the trace on standard error: %s\n", strerror(error));
    *out = NULL;
    t->failed = true;
}

static void take_trace_line(trace_out *t, port_run *r, const char *line)
{
    if (strncmp(line, PORT_NOTICE, sizeof PORT_NOTICE - 1) == 0) {
        if (view_is_live())
            view_erase();
        fprintf(stderr, "firmware-update: %s: %s\n", r->path, line + sizeof PORT_NOTICE - 1);
    }
    // The log first: a line the trace has shown is always in the log already.
    for (int k = 1; k >= 0; k--) {
        FILE **out = k == 0 ? &t->to : &t->log;
        if (*out == NULL)
            continue;
        if (k == 0 && view_is_live() && is_terminal(*out))
            view_erase();
        if (t->prefixed)
            fprintf(*out, "[%s]%s%s\n", r->path, line[0] != '\0' ? " " : "", line);
        else
            fprintf(*out, "%s\n", line);
        // The log holds every line so far, however the run ends (Windows has no line buffering).
        if (k == 1)
            fflush(*out);
        check_written(t, out);
    }
}

// Returns false at the end of the pipe.
static bool read_trace(trace_out *t, int index, worker_input *p, port_run *r)
{
    char chunk[4096];
    long n = read_worker(index, WORKER_TRACE, chunk, sizeof chunk);
    if (n < 0)
        return true;
    if (n == 0) {
        if (p->line_length > 0) {
            p->line[p->line_length] = '\0';
            take_trace_line(t, r, p->line);
            p->line_length = 0;
        }
        return false;
    }
    for (long i = 0; i < n; i++) {
        if (chunk[i] != '\n' && p->line_length < TRACE_LINE_CAPACITY - 1) {
            p->line[p->line_length++] = chunk[i];
            continue;
        }
        p->line[p->line_length] = '\0';
        take_trace_line(t, r, p->line);
        p->line_length = 0;
        if (chunk[i] != '\n')
            p->line[p->line_length++] = chunk[i];
    }
    return true;
}

// --continuous: port `index` reports that a unit ended (its report in r->last: unit, outcome,
// exit code, message, bytes, times, device CRC): its line goes to standard output at once. (The
// port's process writes the unit's record itself, before it starts another.)
static void unit_ended(int index, port_run *r)
{
    (void)index;
    r->last_unit_outcome = r->last.outcome;
    size_t length = strnlen(r->last.text, sizeof r->last.text);
    if (length >= sizeof r->last_unit_text)
        length = sizeof r->last_unit_text - 1;
    memcpy(r->last_unit_text, r->last.text, length);
    r->last_unit_text[length] = '\0';
    if (units_unwritten)
        return;
    if (view_is_live() && is_terminal(stdout))
        view_erase();
    if (!print_unit(stdout, r, &r->last, units_image_crc, units_json)) {
        say_stdout_failed("summary", errno);
        units_unwritten = true;
    }
}

// --read, --check: a piece of what the port's process read, kept for the summary.
static void take_read_data(port_run *r, const update_report *rep)
{
    int32_t n = rep->data_length;
    if (rep->offset < 0 || n <= 0 || n > REPORT_DATA_CAPACITY || rep->offset > (int32_t)sizeof r->data - n)
        return;
    memcpy(r->data + rep->offset, rep->data, (size_t)n);
    if (rep->offset + n > r->data_length)
        r->data_length = rep->offset + n;
}

static bool read_reports(int index, worker_input *p, port_run *r, uint64_t now_us)
{
    uint8_t chunk[4 * sizeof(update_report)];
    long n = read_worker(index, WORKER_REPORT, chunk, sizeof chunk);
    if (n < 0)
        return true;
    if (n == 0)
        return false;
    for (long i = 0; i < n; i++) {
        p->partial[p->partial_length++] = chunk[i];
        if (p->partial_length < sizeof p->partial)
            continue;
        p->partial_length = 0;
        update_report incoming;
        memcpy(&incoming, p->partial, sizeof incoming);
        if (incoming.kind == REPORT_DATA) {
            take_read_data(r, &incoming);
            continue;
        }
        r->last = incoming;
        r->last.status[sizeof r->last.status - 1] = '\0';
        r->last.text[sizeof r->last.text - 1] = '\0';
        if (r->last.kind == REPORT_UNIT)
            unit_ended(index, r);
        if ((r->last.kind == REPORT_UNIT || (r->last.kind == REPORT_END && !r->continuous)) && records_wanted()) {
            held_records[index] = r->last;
            holding_record[index] = true;
        }
        if (r->last.kind == REPORT_RECORDED) {
            holding_record[index] = false;
            if (r->last.recorded != 1)
                records_failed = true; // the port's process printed it on standard error
        }
        // A unit's record that cannot be written stops its port: said once on standard error.
        if (r->last.kind == REPORT_PROGRESS && r->last.phase == PHASE_RECORD_PAUSED && !r->record_paused) {
            if (view_is_live())
                view_erase();
            fprintf(stderr, "firmware-update: %s: %s; no unit starts on this port until it is written\n", r->path,
                    r->last.text);
        }
        r->record_paused = r->last.phase == PHASE_RECORD_PAUSED;
        if (r->last.kind == REPORT_END) {
            r->ended = true;
            r->exit_code = r->last.exit_code;
            r->ended_us = now_us;
        }
    }
    return true;
}

// The record of the unit that port `index` updated, or tried to, where its process did not
// write it: the record it held when it died (held_records), a port whose process could not
// start (with --continuous, or could not open its port), or the unit its process was updating
// when it died (end_without_report made it the last report; with --continuous a death between
// units leaves no unit to record). A record that cannot be written is printed on standard
// error, so that it is not lost, and the command ends with EXIT_OUTPUT_ERROR.
static void record_unit(int index, bool continuous)
{
    static bool recorded[MAX_PORTS];
    const port_run *r = &runs[index];
    if (!records_wanted() || recorded[index])
        return;
    const update_report *p = &r->last;
    int exit_code = r->exit_code;
    const char *outcome = outcome_name(r->exit_code);
    if (holding_record[index]) {
        p = &held_records[index];
        holding_record[index] = false;
        if (port_record_written(p)) {
            recorded[index] = true;
            return;
        }
        exit_code = p->exit_code;
        outcome = continuous ? unit_outcome_name(p->outcome) : outcome_name(exit_code);
    } else {
        bool could_not_start = !worker_started(index) ||
                               (continuous && !r->died && r->exit_code == EXIT_PORT_ERROR && r->last.unit == 0);
        bool unit_cut_short = r->died && (!continuous || (r->last.kind == REPORT_UNIT && r->last.outcome == UNIT_PROCESS_ENDED));
        if (!could_not_start && !unit_cut_short)
            return;
        if (continuous && unit_cut_short)
            outcome = unit_outcome_name(r->last.outcome);
    }
    recorded[index] = true;
    char reason[RECORD_REASON_CAPACITY];
    static char line[RECORD_LINE_CAPACITY];
    // The device's CRC is the one in the unit's own report.
    if (record_port_unit(index, p, exit_code, outcome, reason, sizeof reason, line, sizeof line) == 0)
        return;
    if (view_is_live())
        view_erase();
    fprintf(stderr, "firmware-update: %s: %s; the record that was not written:\n%s", r->path, reason, line);
    records_failed = true;
}

// What a port's process leaves when it ends without its last report (it crashed, or was killed).
// With --continuous the unit it was updating, if any, ended with it: that unit's line and
// record follow, as the process would have sent them; a death between units is the port's
// event alone.
static void end_without_report(int index, port_run *r, uint64_t now_us)
{
    r->ended = true;
    r->died = true;
    r->ended_us = now_us;
    r->exit_code = EXIT_PORT_PROCESS;
    if (r->last.attempt < 1)
        r->last.attempt = 1;
    bool killed = reap_worker(index, r->last.text, sizeof r->last.text);
    int interrupted = command_stops();
    if (killed && interrupted && (!r->continuous || interrupted > 1))
        r->exit_code = EXIT_INTERRUPTED;
    bool unit_cut_short = r->continuous && r->last.in_unit != 0;
    if (view_is_live())
        view_erase();
    if (!r->continuous)
        fprintf(stderr, "firmware-update: %s: %s\n", r->path, r->last.text);
    else if (unit_cut_short)
        fprintf(stderr, "firmware-update: %s: %s during unit %d\n", r->path, r->last.text, (int)r->last.unit + 1);
    else
        fprintf(stderr, "firmware-update: %s: %s; no unit was in progress\n", r->path, r->last.text);
    if (!unit_cut_short)
        return;
    r->last.kind = REPORT_UNIT;
    r->last.ended_time[0] = '\0'; // it ended as the command saw it die: now
    r->last.record_id[0] = '\0';
    r->last.unit += 1;
    r->last.failed += 1;
    r->last.in_unit = 0;
    r->last.outcome = UNIT_PROCESS_ENDED;
    r->last.exit_code = r->exit_code;
    unit_ended(index, r);
}

int run_ports(const cli_options *o, uint8_t *image, int32_t image_size, FILE *log)
{
    int count = o->port_count;
    trace_out t;
    t.to = o->trace ? (o->json ? stderr : stdout) : NULL;
    t.log = log;
    t.log_path = o->log_path;
    t.prefixed = count > 1;
    t.failed = false;

    hold_stops();
    prepare_workers();
    start_records(o, image, image_size);
    memset(holding_record, 0, sizeof holding_record);
    uint64_t start = monotonic_us();
    int worst = EXIT_VERIFIED;
    for (int i = 0; i < count; i++) {
        memset(&runs[i], 0, sizeof runs[i]);
        runs[i].path = o->ports[i];
        runs[i].started_us = start;
        runs[i].continuous = o->continuous;
        runs[i].mode = o->mode;
        runs[i].read_address = o->read_address;
        runs[i].last_unit_outcome = -1;
        runs[i].last.device_crc = -1;
        processes[i].line_length = 0;
        processes[i].partial_length = 0;
        if (start_worker(o, i, image, image_size, log, runs[i].last.text, sizeof runs[i].last.text) != 0) {
            runs[i].ended = true;
            runs[i].exit_code = EXIT_PORT_ERROR;
        }
    }
    catch_command_stops();

    uint32_t image_crc = crc16(image, image_size);
    units_json = o->json;
    units_image_crc = image_crc;
    units_unwritten = false;
    stdout_broken = false;
    view_start(runs, count, is_terminal(stderr), image_crc);
    uint64_t stop_sent_us = 0;
    bool killed = false;
    bool finish_sent = false;
    for (;;) {
        bool open = false;
        for (int i = 0; i < count; i++)
            open = open || worker_stream_open(i, WORKER_TRACE) || worker_stream_open(i, WORKER_REPORT);
        if (!open)
            break;
        wait_for_workers(count, POLL_WAIT_MS);
        uint64_t now = monotonic_us();
        for (int i = 0; i < count; i++) {
            if (worker_stream_open(i, WORKER_TRACE))
                read_trace(&t, i, &processes[i], &runs[i]);
            if (worker_stream_open(i, WORKER_REPORT))
                read_reports(i, &processes[i], &runs[i], now);
        }
        if (t.to != NULL) {
            fflush(t.to);
            check_written(&t, &t.to);
        }
        // A port's record once its process has said all: its report and the whole trace.
        for (int i = 0; i < count; i++)
            if (runs[i].ended && !worker_stream_open(i, WORKER_TRACE) && !worker_stream_open(i, WORKER_REPORT))
                record_unit(i, o->continuous);
        // --continuous: the first stop (Ctrl-C and its kin) lets the units in progress finish, the
        // second stops them (each port's process counts on this one to tell the two apart).
        int interrupted = command_stops();
        if (o->continuous && interrupted == 1 && !finish_sent) {
            finish_sent = true;
            view_set_finishing();
            for (int i = 0; i < count; i++)
                if (!runs[i].ended)
                    order_worker(i, ORDER_FINISH, o->continuous);
        }
        if (interrupted && (!o->continuous || interrupted > 1) && stop_sent_us == 0) {
            stop_sent_us = now;
            for (int i = 0; i < count; i++)
                if (!runs[i].ended)
                    order_worker(i, ORDER_STOP, o->continuous);
        }
        if (stop_sent_us != 0 && !killed && now - stop_sent_us > KILL_AFTER_US) {
            killed = true;
            for (int i = 0; i < count; i++)
                if (!runs[i].ended)
                    order_worker(i, ORDER_KILL, o->continuous);
        }
        view_update(now, false);
        track_fixtures(runs, count);
    }
    for (int i = 0; i < count; i++) {
        if (!worker_started(i))
            continue;
        if (!runs[i].ended) {
            end_without_report(i, &runs[i], monotonic_us());
        } else {
            char ignored[REPORT_TEXT_CAPACITY];
            reap_worker(i, ignored, sizeof ignored);
        }
    }
    for (int i = 0; i < count; i++)
        record_unit(i, o->continuous);
    view_update(monotonic_us(), true);
    track_fixtures(runs, count);
    if (t.log != NULL) {
        fflush(t.log);
        check_written(&t, &t.log);
        if (t.log != NULL && fclose(t.log) != 0) {
            fprintf(stderr, "firmware-update: cannot write the log %s: %s\n", t.log_path, strerror(errno));
            t.failed = true;
        }
    } else if (log != NULL) {
        fclose(log);
    }
    for (int i = 0; i < count; i++)
        worst = worse_exit_code(worst, runs[i].exit_code);
    if (!print_summary(stdout, runs, count, image_crc, o->json)) {
        say_stdout_failed("summary", errno);
        t.failed = true;
    }
    if (t.failed || records_failed || units_unwritten)
        worst = worse_exit_code(worst, EXIT_OUTPUT_ERROR);
    // With --continuous the first Ctrl-C is the ordinary end of a shift: the units' codes stand.
    // A record given up (printed on standard error) is what the stop leaves to be done: 7.
    bool stopped = o->continuous ? command_stops() > 1 : command_stops() != 0;
    // Last: a closed console ends the process once this returns.
    workers_done();
    if (records_failed)
        return worst == EXIT_INTERRUPTED ? EXIT_OUTPUT_ERROR : worse_exit_code(worst, EXIT_OUTPUT_ERROR);
    return stopped ? worse_exit_code(worst, EXIT_INTERRUPTED) : worst;
}
