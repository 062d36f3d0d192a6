#include "progress_view.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "command_line.h"
#include "console.h"
#include "files.h"
#include "updater.h"

enum {
    LINE_CAPACITY = LIVE_LINE_CAPACITY,
    REDRAW_US = 100000,
    WAITING_COUNT_US = 1000000,
    // A live line after its port's name: percent, blocks, rate, seconds and the longest of
    // what it waits for ("waiting for the device").
    LINE_AFTER_NAME = 64,
    SHORT_NAME_LEAST = 8
};

enum step { STEP_STARTING, STEP_WAITING, STEP_PROGRAMMING, STEP_VERIFYING, STEP_RESETTING, STEP_ENDED };

static port_run *shown;
static int shown_count;
static bool live;
static int drawn_lines;
static uint64_t drawn_us;
static int path_width;
static uint32_t image_crc_shown;
static bool finishing;
static bool any_continuous;
static char shown_totals[LINE_CAPACITY]; // plain lines: the totals line last printed
// --database: the records that wait for it, counted at most once a second for the live row.
static long (*waiting_count)(const char *path);
static long (*refused_count)(const char *path);
static const char *waiting_path;
static long waiting, refused;
static uint64_t waiting_us;
static bool waiting_counted;
// --database: the sender's notices, printed between the live lines.
static bool (*take_notice_line)(char *line, size_t capacity);

// A /dev/serial/by-id name is some 60 characters: the live line names the device it leads to
// (ttyUSB0, pts/3), the summary the name given.
static void set_short_name(port_run *r)
{
    char real[FULL_PATH_CAPACITY];
    const char *name = r->path;
    if (full_path(r->path, real, sizeof real)) {
        name = real;
        if (strncmp(real, "/dev/", 5) == 0)
            name = real + 5;
    } else {
        const char *slash = last_separator(r->path);
        if (slash != NULL && slash[1] != '\0')
            name = slash + 1;
    }
    // A longer one keeps its end, as the live line cuts it.
    size_t length = strlen(name);
    if (length >= sizeof r->short_name)
        name += length - (sizeof r->short_name - 1);
    length = strlen(name);
    memcpy(r->short_name, name, length + 1);
}

void view_count_waiting(long (*count)(const char *path), long (*refused_by_database)(const char *path),
                        const char *path)
{
    waiting_count = count;
    refused_count = refused_by_database;
    waiting_path = path;
    waiting_counted = false;
}

void view_take_notices(bool (*take)(char *line, size_t capacity))
{
    take_notice_line = take;
}

void view_start(port_run *runs, int count, bool is_live, uint32_t image_crc)
{
    image_crc_shown = image_crc;
    shown = runs;
    shown_count = count;
    live = is_live;
    drawn_lines = 0;
    drawn_us = 0;
    path_width = 0;
    finishing = false;
    any_continuous = false;
    shown_totals[0] = '\0';
    for (int i = 0; i < count; i++) {
        any_continuous = any_continuous || runs[i].continuous;
        runs[i].shown_phase = -1;
        runs[i].shown_unit = -1;
        runs[i].shown_finishing = false;
        int n = (int)strlen(runs[i].path);
        if (n > path_width)
            path_width = n < 60 ? n : 60;
        runs[i].shown_step = -1;
        runs[i].shown_tenth = -1;
        set_short_name(&runs[i]);
    }
}

bool view_is_live(void)
{
    return live && drawn_lines > 0;
}

void view_set_finishing(void)
{
    finishing = true;
}

static int step_of(const port_run *r)
{
    if (r->ended)
        return STEP_ENDED;
    if (r->last.kind == 0)
        return STEP_STARTING;
    switch (r->last.state) {
    // Blocks that only an echoing adapter has given back: still no device.
    case STATE_AWAIT_BLOCK_ACK:
    case STATE_AWAIT_FIELD: return r->last.in_unit ? STEP_PROGRAMMING : STEP_WAITING;
    case STATE_AWAIT_VERIFY:
    case STATE_FAILED: return STEP_VERIFYING;
    case STATE_AWAIT_RESET:
    case STATE_DONE: return STEP_RESETTING;
    default: return STEP_WAITING;
    }
}

static void describe(const port_run *r, char *out, size_t capacity)
{
    switch (step_of(r)) {
    case STEP_ENDED:
        if (r->exit_code == EXIT_VERIFY_FAILED && r->last.device_crc >= 0)
            snprintf(out, capacity, "%s: device CRC 0x%04x, the image's 0x%04x", r->last.text,
                     (unsigned)r->last.device_crc, (unsigned)image_crc_shown);
        else
            snprintf(out, capacity, "%s", r->last.text);
        return;
    case STEP_STARTING: snprintf(out, capacity, "opening the port"); return;
    case STEP_PROGRAMMING: snprintf(out, capacity, "%s", r->last.status); break;
    case STEP_VERIFYING: snprintf(out, capacity, "verifying"); break;
    case STEP_RESETTING: snprintf(out, capacity, "resetting"); break;
    default: snprintf(out, capacity, "waiting for the device"); break;
    }
    size_t used = strlen(out);
    if (r->last.attempt > 1 && used < capacity)
        snprintf(out + used, capacity - used, " (attempt %d)", (int)r->last.attempt);
}

// What a port of --continuous is doing between its units, or in one.
static void describe_unit_phase(const port_run *r, char *out, size_t capacity)
{
    const update_report *p = &r->last;
    if (!r->ended && p->kind == REPORT_UNIT) {
        snprintf(out, capacity, "unit %d: %s", (int)p->unit, p->text);
        return;
    }
    switch (r->ended ? -1 : p->phase) {
    case PHASE_WAITING_UNIT: snprintf(out, capacity, "waiting for a unit"); break;
    case PHASE_UNIT_LEAVING: snprintf(out, capacity, "unit %d verified: waiting for it to be taken out", (int)p->unit); break;
    case PHASE_TAKE_OUT:
        snprintf(out, capacity, "unit %d FAILED (%s): take it out", (int)p->unit, r->last_unit_text);
        break;
    case PHASE_RECORD_PAUSED:
        snprintf(out, capacity, "paused: %s", p->text);
        break;
    case PHASE_ADAPTER_LOST:
        if (r->last_unit_outcome == UNIT_ADAPTER_LOST)
            snprintf(out, capacity, "unit %d: %s: waiting for the adapter to come back", (int)p->unit,
                     r->last_unit_text);
        else
            snprintf(out, capacity, "adapter lost: waiting for it to come back");
        break;
    default:
        // The counts are on the line already: an ordinary end says no more.
        if (r->ended && p->kind == REPORT_END && r->exit_code == EXIT_INTERRUPTED)
            snprintf(out, capacity, "stopped");
        else if (r->ended && p->kind == REPORT_END && r->exit_code != EXIT_PORT_ERROR &&
                 r->exit_code != EXIT_PORT_PROCESS)
            snprintf(out, capacity, "done");
        else if (r->ended)
            snprintf(out, capacity, "%s", p->text);
        else
            describe(r, out, capacity);
        break;
    }
    size_t used = strlen(out);
    if (finishing && !r->ended && used < capacity)
        snprintf(out + used, capacity - used, "; finishing: press Ctrl-C again to stop now");
}

// The most of a state's (or a name's) text a line shows: far more than any terminal's width, and
// little enough that the optimised build sees every line fit its buffer.
enum { STATE_TEXT_MAX = 200 };

// --continuous: the unit, its progress, the port's counts and what it is doing.
static void format_unit_line(const port_run *r, const char *name, int width, char *out, size_t capacity)
{
    const update_report *p = &r->last;
    bool in_unit = !r->ended && p->kind != REPORT_UNIT && p->phase != PHASE_UNIT_LEAVING &&
                   p->phase != PHASE_TAKE_OUT && p->phase != PHASE_ADAPTER_LOST && p->phase != PHASE_RECORD_PAUSED;
    int unit = (int)p->unit + (in_unit ? 1 : 0);
    int32_t size = p->image_size > 0 ? p->image_size : 0;
    int percent = size > 0 && p->phase == PHASE_UPDATING ? (int)((int64_t)p->offset * 100 / size) : 0;
    int blocks = p->phase == PHASE_UPDATING ? (int)(p->offset / BLOCK_SIZE) : 0;
    char what[LINE_CAPACITY];
    describe_unit_phase(r, what, sizeof what);
    // Before the first unit there is no unit to name.
    char unit_text[16] = "";
    if (unit > 0)
        snprintf(unit_text, sizeof unit_text, "unit %d", unit);
    if (!in_unit || p->phase != PHASE_UPDATING)
        snprintf(out, capacity, "%-*s %-8s %13s %d passed, %d failed  %.*s", width, name, unit_text, "", (int)p->passed,
                 (int)p->failed, STATE_TEXT_MAX, what);
    else
        snprintf(out, capacity, "%-*s %-8s %3d%% %4d/%-4d %d passed, %d failed  %.*s", width, name, unit_text, percent,
                 blocks, (int)(size / BLOCK_SIZE), (int)p->passed, (int)p->failed, STATE_TEXT_MAX, what);
}

// A terminal too narrow for the figures: the name, the unit and how far it got, and the state,
// the name cut (keeping its end) before the state is. The counts are on the totals line.
static void format_narrow_line(const port_run *r, const char *name, int columns, char *out, size_t capacity)
{
    const update_report *p = &r->last;
    char what[LINE_CAPACITY];
    char figures[40] = "";
    int32_t size = p->image_size > 0 ? p->image_size : 0;
    bool updating = !r->ended && p->phase == PHASE_UPDATING && size > 0 && p->kind != REPORT_UNIT;
    if (r->continuous) {
        // Between units the state names the unit itself.
        describe_unit_phase(r, what, sizeof what);
        if (updating)
            snprintf(figures, sizeof figures, "unit %d %d%%", (int)p->unit + 1, (int)((int64_t)p->offset * 100 / size));
    } else {
        describe(r, what, sizeof what);
        if (size > 0 && !(r->ended && r->exit_code == EXIT_PORT_ERROR && p->link_ms == 0))
            snprintf(figures, sizeof figures, "%d%%", (int)((int64_t)p->offset * 100 / size));
    }
    int rest = (int)strlen(figures) + (figures[0] != '\0' ? 1 : 0) + 1 + (int)strlen(what);
    int room = columns - rest;
    if (room < SHORT_NAME_LEAST / 2)
        room = SHORT_NAME_LEAST / 2;
    int length = (int)strlen(name);
    if (length > room)
        name += length - room;
    snprintf(out, capacity, "%.*s%s%s %.*s", STATE_TEXT_MAX, name, figures[0] != '\0' ? " " : "", figures,
             STATE_TEXT_MAX, what);
}

// --continuous: the line below the ports.
static void format_totals(char *out, size_t capacity)
{
    int units = 0, passed = 0, failed = 0;
    for (int i = 0; i < shown_count; i++) {
        units += (int)shown[i].last.unit;
        passed += (int)shown[i].last.passed;
        failed += (int)shown[i].last.failed;
    }
    // Finishing only while a port still is.
    bool running = false;
    for (int i = 0; i < shown_count; i++)
        running = running || !shown[i].ended;
    snprintf(out, capacity, "all ports: %d units, %d passed, %d failed%s", units, passed, failed,
             finishing && running ? "; finishing: press Ctrl-C again to stop now" : "");
}

// Before its process has said anything the port may yet fail to open: no figures, which it has
// none of.
static bool not_heard_from(const port_run *r)
{
    return !r->ended && r->last.kind == 0;
}

static void format_line(const port_run *r, const char *name, int width, uint64_t now_us, char *out,
                        size_t capacity)
{
    if (not_heard_from(r)) {
        snprintf(out, capacity, "%-*s  opening the port", width, name);
        return;
    }
    if (r->continuous && !(r->ended && r->exit_code == EXIT_PORT_ERROR && r->last.link_ms == 0 && r->last.unit == 0)) {
        format_unit_line(r, name, width, out, capacity);
        return;
    }
    const update_report *p = &r->last;
    if (r->ended && r->exit_code == EXIT_PORT_ERROR && p->link_ms == 0) {
        snprintf(out, capacity, "%-*s  %s", width, name, p->text);
        return;
    }
    int32_t size = p->image_size > 0 ? p->image_size : 0;
    int percent = size > 0 ? (int)((int64_t)p->offset * 100 / size) : 0;
    char rate[24] = "-";
    if (p->link_ms != 0 && p->at_ms > p->link_ms && p->offset > 0)
        snprintf(rate, sizeof rate, "%lld", (long long)p->offset * 1000 / (p->at_ms - p->link_ms));
    uint64_t until = r->ended ? r->ended_us : now_us;
    double elapsed = until > r->started_us ? (double)(until - r->started_us) / 1e6 : 0.0;
    char what[LINE_CAPACITY / 2]; // what follows the figures: the line is cut to the terminal anyway
    describe(r, what, sizeof what);
    snprintf(out, capacity, "%-*s %3d%% %4d/%-4d blocks %6s B/s %6.1f s  %s", width, name, percent,
             (int)(p->offset / BLOCK_SIZE), (int)(size / BLOCK_SIZE), rate, elapsed, what);
}

static void draw(uint64_t now_us, bool force)
{
    static char rows[LIVE_LINES_MOST][LINE_CAPACITY];
    const char *shown_rows[LIVE_LINES_MOST];
    // A line as wide as the terminal would wrap, and the cursor would no longer come back up.
    int columns = terminal_columns() - 1;
    if (columns >= LINE_CAPACITY)
        columns = LINE_CAPACITY - 1;
    // The names given when they leave room for the rest of the line, else the devices' short
    // names, their beginnings cut if need be.
    bool full = path_width + LINE_AFTER_NAME <= columns;
    int width = full ? path_width : 0;
    for (int i = 0; !full && i < shown_count; i++) {
        int n = (int)strlen(shown[i].short_name);
        if (n > width)
            width = n;
    }
    int room = columns - LINE_AFTER_NAME;
    if (!full && width > room)
        width = room > SHORT_NAME_LEAST ? room : SHORT_NAME_LEAST;
    int lines = 0;
    for (int i = 0; i < shown_count && i < MAX_PORTS; i++) {
        const char *name = full ? shown[i].path : shown[i].short_name;
        int length = (int)strlen(name);
        if (length > width)
            name += length - width;
        format_line(&shown[i], name, width, now_us, rows[lines], sizeof rows[lines]);
        if ((int)strlen(rows[lines]) > columns)
            format_narrow_line(&shown[i], shown[i].short_name, columns, rows[lines], sizeof rows[lines]);
        rows[lines][columns] = '\0';
        shown_rows[lines] = rows[lines];
        lines++;
    }
    if (any_continuous) {
        format_totals(rows[lines], sizeof rows[lines]);
        rows[lines][columns] = '\0';
        shown_rows[lines] = rows[lines];
        lines++;
    }
    if (waiting_count != NULL) {
        if (force || !waiting_counted || now_us - waiting_us >= WAITING_COUNT_US) {
            waiting = waiting_count(waiting_path);
            refused = refused_count != NULL ? refused_count(waiting_path) : 0;
            waiting_us = now_us;
            waiting_counted = true;
        }
        int used = snprintf(rows[lines], sizeof rows[lines], "%ld record%s for the database", waiting,
                            waiting == 1 ? " waits" : "s wait");
        if (refused > 0 && used > 0 && (size_t)used < sizeof rows[lines])
            snprintf(rows[lines] + used, sizeof rows[lines] - (size_t)used, "; %ld refused by it, kept in %s.refused",
                     refused, waiting_path);
        rows[lines][columns] = '\0';
        shown_rows[lines] = rows[lines];
        lines++;
    }
    draw_live_rows(shown_rows, lines, drawn_lines);
    drawn_lines = lines;
    drawn_us = now_us;
}

void view_erase(void)
{
    if (live && drawn_lines > 0) {
        erase_live_rows(drawn_lines);
        drawn_lines = 0;
    }
}

static void print_plain(uint64_t now_us)
{
    for (int i = 0; i < shown_count; i++) {
        port_run *r = &shown[i];
        // A plain line stays: a port's first is what it did, its open or its failure to.
        if (not_heard_from(r))
            continue;
        // Between the units of --continuous the probes change nothing worth a line.
        int step = r->continuous && r->last.phase != PHASE_UPDATING && !r->ended ? STEP_WAITING : step_of(r);
        int tenth = step == STEP_PROGRAMMING && r->last.image_size > 0
                        ? (int)((int64_t)r->last.offset * 10 / r->last.image_size)
                        : -1;
        if (step == r->shown_step && tenth == r->shown_tenth && r->last.phase == r->shown_phase &&
            (int)r->last.unit == r->shown_unit && finishing == r->shown_finishing)
            continue;
        r->shown_step = step;
        r->shown_tenth = tenth;
        r->shown_phase = r->last.phase;
        r->shown_unit = (int)r->last.unit;
        r->shown_finishing = finishing;
        char line[LINE_CAPACITY];
        format_line(r, r->path, path_width, now_us, line, sizeof line);
        fprintf(stderr, "%s\n", line);
    }
    if (any_continuous) {
        char line[LINE_CAPACITY];
        format_totals(line, sizeof line);
        if (strcmp(line, shown_totals) != 0) {
            fprintf(stderr, "%s\n", line);
            snprintf(shown_totals, sizeof shown_totals, "%s", line);
        }
    }
    fflush(stderr);
}

void view_update(uint64_t now_us, bool force)
{
    char notice[LINE_CAPACITY];
    while (take_notice_line != NULL && take_notice_line(notice, sizeof notice)) {
        view_erase();
        fprintf(stderr, "%s\n", notice);
        force = true;
    }
    if (!live) {
        print_plain(now_us);
        return;
    }
    if (force || drawn_lines == 0 || now_us - drawn_us >= REDRAW_US)
        draw(now_us, force);
}
