// One port's update, run in a process of its own: the engine, its port and its standard output
// (the trace) belong to that process alone. It tells the process that started it how it goes
// through fixed-size reports on a pipe.
#pragma once

#include <stdint.h>

#include "command_line.h"
#include "port_report.h"
#include "serial_source.h"

struct update_job {
    const char *port_path;
    uint8_t *image;        // zero-filled to whole blocks
    int32_t image_size;
    uint32_t wait_ms;      // 0: wait for the device for ever
    uint32_t timeout_ms;   // 0: no limit
    uint32_t stall_ms;     // once the device has answered: the longest time without progress
    int32_t retries;
    bool continuous;       // unit after unit until `units` (0: no end) or a stop
    int32_t units;
    run_mode mode;         // an update, or a read that writes nothing (--read, --check)
    uint32_t read_address; // --read
    int32_t read_length;
    uint32_t unit_id_address; // --unit-id-at (length 0: none)
    int32_t unit_id_length;
    // --serial-at (serial.format.length 0: none): each unit's own serial, written into its field
    // over the image's placeholder.
    serial_source serial;
    int index;             // the port's place on the command line, for its records
    intptr_t report_channel; // where the reports go (send_to_command, workers.h)
};

// Opens the port, runs the engine until the device is updated, the verify failed (after the
// retries), a time limit passed, the port failed, or a stop came (stops.h); closes the port,
// restoring it; sends REPORT_END. Returns the port's exit code (command_line.h).
int update_port(const update_job *job);

// --continuous: one loop on the port, unit after unit (see update_port.cpp). The command's
// first stop asks it to finish the unit in progress and end; a second stop, or the terminal or
// console closed, stops it at once (stops.h). Returns the worst exit code of its units
// (EXIT_INTERRUPTED when stopped at once).
int update_units(const update_job *job);
