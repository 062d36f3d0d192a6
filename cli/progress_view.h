// What the command shows of its updates: on a terminal one live line per port, redrawn in
// place; otherwise plain lines, one per step, without control codes; and the summary at the end,
// as text or as JSON.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "update_port.h"

struct port_run {
    const char *path;
    uint64_t started_us; // the command's clock when the port's process started
    uint64_t ended_us;
    update_report last;  // the latest report; kind 0 until the first
    int exit_code;
    uint32_t device_crc; // from the trace's "Remote CRC" line
    int shown_step;      // plain lines: the step and tenth last printed
    int shown_tenth;
    int32_t last_unit_outcome; // --continuous: unit_outcome of the last unit that ended (-1: none yet)
    int shown_phase;     // --continuous, plain lines: the phase, unit and finishing last printed
    int shown_unit;
    char short_name[64]; // what the live line shows when the path does not fit
    char last_unit_text[REPORT_TEXT_CAPACITY]; // --continuous: how the last unit ended
    bool ended;          // the REPORT_END came, or the process ended without one
    bool record_paused;  // --continuous: the port waits until a unit's record can be written
    bool device_crc_known;
    bool died;           // the port's process ended without its last report
    bool continuous;
    bool shown_finishing;
};

// --database: the live lines end with a row that says how many records of the record file at
// `path` wait for the database, `count` asked at most once a second (and at the last redraw).
void view_count_waiting(long (*count)(const char *path), const char *path);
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
// --continuous: the line of one unit that ended (its report `unit`), as text or one JSON object.
// False when it could not be written (errno says why).
bool print_unit(FILE *to, const port_run *r, const update_report *unit, uint32_t image_crc, bool json);
// One line per port: outcome, bytes, seconds, bytes/s, device CRC; or with `json` one JSON
// object per port and line. With --continuous, each port's count of units, verified and failed. False when it could not be written (errno says why).
bool print_summary(FILE *to, const port_run *runs, int count, uint32_t image_crc, bool json);
// The outcome of a port's exit code in words, as the JSON summary and the records name it.
const char *outcome_name(int code);
// The outcome of a unit of --continuous (unit_outcome) in words, as its line and record name it.
const char *unit_outcome_name(int32_t outcome);
