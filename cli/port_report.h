// The reports a port's process sends the command, and the few things the two say to each other
// besides: a port's process writes fixed-size reports on a pipe of its own (send_to_command,
// workers.h), the command reads them (run_ports.cpp); the trace goes up its standard output, and
// the image comes down its standard input before anything else (port_worker.h).
#pragma once

#include <stdint.h>

#include "report.h"

enum {
    REPORT_TEXT_CAPACITY = 256,
    REPORT_DATA_CAPACITY = 128, // bytes of a read (or of a check's bitmap of blocks) in one report
    REPORT_TIME_CAPACITY = 32, // "2026-01-31T12:00:00.123Z"
    REPORT_ID_CAPACITY = 33,   // a record_id: 32 hex digits
    REPORT_UNIT_ID_CAPACITY = 65, // --unit-id-at: the unit's ID, up to 32 bytes in hex
    REPORT_SERIAL_CAPACITY = 65   // --serial-at: the unit's serial as written (at most 64 characters)
};

// What became of a unit's serial number (--serial-at).
enum serial_state : int32_t {
    SERIAL_NONE = 0,        // none written: no serial, or the unit ended before its field's block
    SERIAL_NEW = 1,         // a new number, its block acknowledged by the unit
    SERIAL_UNCONFIRMED = 2, // a new number spent (its block went out), its acknowledgement never came
    SERIAL_KEPT = 3         // the unit held a serial already (rework), written again as it was
};

// Whether a unit of --continuous was the one unit all along, as far as the bench could see.
enum unit_identity : int32_t {
    IDENTITY_NONE = 0,        // not --continuous
    IDENTITY_CONFIRMED = 1,   // its ID answered alike, or no answer was lost
    IDENTITY_UNCONFIRMED = 2  // a lost answer was followed by the flash's CRC alone
};

enum report_kind : int32_t {
    REPORT_PROGRESS = 1, // the state, the offset, the status text, the attempt or the phase changed
    REPORT_END = 2,      // the last report: the port is closed, `exit_code` and `text` say how it ended
    REPORT_UNIT = 3,     // --continuous: a unit ended; `outcome`, `exit_code` and `text` say how
    // The record of the unit last reported (REPORT_UNIT, or REPORT_END of one update) was
    // written (`recorded` 1), or given up and printed on standard error (2). Until it comes the
    // command holds that record, and writes it itself if the port's process dies.
    REPORT_RECORDED = 4,
    // --read, --check: `data_length` bytes of what was read at `offset` (the bytes, or one bit a
    // block that differs), ahead of REPORT_END.
    REPORT_DATA = 5
};

// Where a port of --continuous stands between and around its units.
enum port_phase : int32_t {
    PHASE_ONE_DEVICE = 0,    // not continuous: one device, then the end
    PHASE_WAITING_UNIT = 1,  // probing for the next unit
    PHASE_UPDATING = 2,      // a unit answered (not an echo's copy): update, verify, reset
    PHASE_UNIT_LEAVING = 3,  // the unit ended well: waiting for it to be taken out
    PHASE_TAKE_OUT = 4,      // the unit failed and still answers: it must be taken out
    PHASE_ADAPTER_LOST = 5,  // the port went away: waiting for its path to come back
    PHASE_RECORD_PAUSED = 6  // the unit's record cannot be written: no unit starts until it is
};

// How a unit of --continuous ended. The unit's exit code counts towards the command's.
enum unit_outcome : int32_t {
    UNIT_VERIFIED = 0,           // exit 0
    UNIT_VERIFY_FAILED = 1,      // exit 1
    UNIT_RESET_UNCONFIRMED = 2,  // exit 5
    UNIT_LEFT = 3,               // it stopped answering mid-update (taken out): exit 1, "interrupted"
    UNIT_ADAPTER_LOST = 4,       // exit 1
    UNIT_STOPPED = 5,            // a second stop (stops.h) stopped it: exit 130, "interrupted"
    UNIT_PROCESS_ENDED = 6,      // the port's process died during it (recorded by the command): exit 6
    UNIT_HOLDS_IMAGE = 7,        // --check: the unit holds the image: exit 0
    UNIT_DIFFERS = 8             // --check: it does not (blank, or blocks that differ): exit 1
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
    int32_t phase;       // port_phase
    int32_t unit;        // --continuous: the unit's number on this port, from 1 (0: none yet)
    int32_t passed;      // --continuous: units verified on this port so far
    int32_t failed;      // --continuous: units that ended otherwise
    int32_t outcome;     // REPORT_UNIT: unit_outcome
    int32_t device_crc;  // the device's CRC from its last verify answer, -1 before one
    // 1 from the device's first real answer (not a copy of a request) until its unit has ended:
    // a port's process that dies meanwhile leaves that unit unfinished; at any other time it
    // leaves no unit at all.
    int32_t in_unit;
    int32_t recorded;                  // REPORT_RECORDED: 1 written, 2 given up
    // --check: blocks that differ from the image, and blocks of erased flash.
    int32_t differing;
    int32_t blank;
    int32_t identity;                  // unit_identity
    int32_t data_length;               // REPORT_DATA
    int32_t serial;                    // serial_state
    char ended_time[REPORT_TIME_CAPACITY]; // REPORT_UNIT, REPORT_END: when the unit ended, UTC ("": not yet)
    // The unit's record_id, made as it ended: the record the command writes for a port's process
    // that died is the same record, not a second one ("": none yet).
    char record_id[REPORT_ID_CAPACITY];
    char status[STATUS_CAPACITY];      // the engine's status text
    char text[REPORT_TEXT_CAPACITY];   // REPORT_END: how it ended, one line
    char unit_id[REPORT_UNIT_ID_CAPACITY]; // --unit-id-at: the unit's ID in hex ("": not read)
    char unit_serial[REPORT_SERIAL_CAPACITY]; // --serial-at: the serial written ("": none)
    uint8_t data[REPORT_DATA_CAPACITY];
};

// A trace line that begins with this is also shown to the operator, on standard error.
static const char PORT_NOTICE[] = " . Notice: ";

// The image a port's process updates with: the command sends it on the process's standard input
// ahead of anything else, its length (a uint32_t as this program holds it) then its bytes, zero-
// filled to whole blocks; the process never reads the image's file again, which may have changed.
enum { IMAGE_LENGTH_BYTES = sizeof(uint32_t) };
