// One port's update, run in a process of its own: the engine, its port and its standard output
// (the trace) belong to that process alone. It tells the process that started it how it goes
// through fixed-size reports on a pipe.
#pragma once

#include <stdint.h>

#include "report.h"

enum {
    REPORT_TEXT_CAPACITY = 256
};

enum report_kind : int32_t {
    REPORT_PROGRESS = 1, // the state, the offset, the status text or the attempt changed
    REPORT_END = 2       // the last report: the port is closed, `exit_code` and `text` say how it ended
};

// Written whole in one write (far below PIPE_BUF), so reports never interleave.
struct update_report {
    report_kind kind;
    int32_t state;       // the engine's update_state
    int32_t offset;      // image bytes acknowledged in this attempt
    int32_t image_size;
    int32_t attempt;     // 1, then 2.. after each failed verify retried
    int32_t exit_code;   // REPORT_END: this port's exit code
    uint32_t link_ms;    // when this attempt's first block went out (0: not yet), from the port's opening
    uint32_t at_ms;      // when this report was made, from the port's opening
    char status[STATUS_CAPACITY];      // the engine's status text
    char text[REPORT_TEXT_CAPACITY];   // REPORT_END: how it ended, one line
};

// A trace line that begins with this is also shown to the operator, on standard error.
static const char PORT_NOTICE[] = " . Notice: ";

struct update_job {
    const char *port_path;
    uint8_t *image;        // zero-filled to whole blocks
    int32_t image_size;
    uint32_t wait_ms;      // 0: wait for the device for ever
    uint32_t timeout_ms;   // 0: no limit
    uint32_t stall_ms;     // once the device has answered: the longest time without progress
    int32_t retries;
    int report_fd;         // where the reports go
};

// Opens the port, runs the engine until the device is updated, the verify failed (after the
// retries), a time limit passed, the port failed, or SIGINT/SIGTERM/SIGHUP came (the command
// sends SIGTERM when it dies); closes the port, restoring it; sends REPORT_END. Returns the
// port's exit code (command_line.h).
int update_port(const update_job *job);
