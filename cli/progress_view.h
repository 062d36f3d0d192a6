// What the command shows of its updates while they run: on a terminal one live line per port,
// redrawn in place; otherwise plain lines, one per step, without control codes. (The summary at
// the end: summary.h.)
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "command_line.h"
#include "port_report.h"
#include "unit_read.h"

// The command's account of one port: what its process last reported, how it ended, and what
// the view last showed of it. (The port's process keeps its own: worker_state, update_port.cpp.)
struct port_run {
    const char *path;
    uint64_t started_us; // the command's clock when the port's process started
    uint64_t ended_us;
    update_report last;  // the latest report; kind 0 until the first (its device_crc: the device's)
    int exit_code;
    int shown_step;      // plain lines: the step and tenth last printed
    int shown_tenth;
    int32_t last_unit_outcome; // --continuous: unit_outcome of the last unit that ended (-1: none yet)
    int shown_phase;     // --continuous, plain lines: the phase, unit and finishing last printed
    int shown_unit;
    char short_name[64]; // what the live line shows when the path does not fit
    char last_unit_text[REPORT_TEXT_CAPACITY]; // --continuous: how the last unit ended
    bool ended;          // the REPORT_END came, or the process ended without one
    bool record_paused;  // --continuous: the port waits until a unit's record can be written
    bool died;           // the port's process ended without its last report
    bool continuous;
    bool shown_finishing;
    // --read, --check: what the port's process read (REPORT_DATA), for the summary.
    run_mode mode;
    uint32_t read_address;
    int32_t data_length;
    uint8_t data[READ_MAX_LENGTH];
};

// --database: the live lines end with a row that says how many records of the record file at
// `path` wait for the database and how many it refused (kept beside the file), `count` and
// `refused` asked at most once a second (and at the last redraw).
void view_count_waiting(long (*count)(const char *path), long (*refused)(const char *path), const char *path);
// Lines from elsewhere (the database's sender) for standard error: `take` gives one at a time,
// false when none waits; the view prints them above its live lines.
void view_take_notices(bool (*take)(char *line, size_t capacity));
// `live`: standard error is a terminal that takes cursor movement. `image_crc` is the CRC the
// devices should report, for the line of a failed verify.
void view_start(port_run *runs, int count, bool live, uint32_t image_crc);
// Redraws the live lines (at most every 100 ms unless `force`), or prints the plain lines for
// what changed since the last call.
void view_update(uint64_t now_us, bool force);
// Takes the live lines off the terminal, so that something else can be written there; the next
// view_update draws them again below it.
void view_erase(void);
// Whether the live lines are on the terminal.
bool view_is_live(void);
// --continuous: the first Ctrl-C came; every port still running says it is finishing.
void view_set_finishing(void);
