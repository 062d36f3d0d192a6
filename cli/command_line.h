// The options of firmware-update, as parsed from its command line.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "serial_source.h"

enum {
    MAX_PORTS = 32,
    MAX_RETRIES = 1000
};

// The exit codes, documented in --help and the man page. With several ports the highest code
// of any port is the program's, except that 5 gives way to every other failure.
enum exit_code {
    EXIT_VERIFIED = 0,          // every device updated and its flash verified
    EXIT_VERIFY_FAILED = 1,     // a device's CRC differed from the image's (the updater's FAILED)
    EXIT_BAD_USAGE = 2,         // bad command line or bad image: nothing was sent
    EXIT_PORT_ERROR = 3,        // a port could not be opened or configured, or went away
    EXIT_TIME_LIMIT = 4,        // --wait, --timeout or --stall ran out
    EXIT_RESET_UNCONFIRMED = 5, // the flash verified, but the device never acknowledged the reset
    EXIT_PORT_PROCESS = 6,      // a port's process ended without saying how (a signal, a crash)
    EXIT_OUTPUT_ERROR = 7,      // the summary, the trace, the log or a record could not be written
    EXIT_INTERRUPTED = 130      // the operator stopped it: Ctrl-C and its kin (stops.h)
};

// The more serious of two exit codes: the higher, but a verified image whose reset went
// unconfirmed only outranks full success.
int worse_exit_code(int a, int b);

enum {
    DEFAULT_STALL_S = 30,
    // --continuous: a unit that makes no progress this long has been taken out. It outlasts
    // one resend of a block (the engine waits 5 s for an acknowledgement) and no more.
    CONTINUOUS_STALL_S = 6,
    MAX_UNITS = 1000000
};

// What the command does on each port: update it, or only read it (unit_read.h).
enum run_mode : int32_t {
    MODE_UPDATE = 0,
    MODE_READ = 1, // --read ADDRESS:LENGTH: the bytes, through CRC queries
    MODE_CHECK = 2 // --check: whether the unit holds the image, block by block
};

struct cli_options {
    const char *image_path; // null: the image built into the program
    bool check_image;
    uint32_t flash_size;    // the device's flash from FLASH_BASE, which the image must end inside
    bool list;
    bool help;
    bool version;
    bool trace;
    bool json;
    const char *log_path;
    const char *record_path; // --record: one JSON line per unit that ended, appended
    const char *database;     // --database or FIRMWARE_UPDATE_DATABASE: the ODBC connection string the records go to
    const char *send_records; // --send-records FILE: send FILE's records to the database, nothing else
    double wait_s;     // 0: wait for the device for ever
    double timeout_s;  // 0: no limit on a port's whole update
    double stall_s;    // once the device has answered: the longest time without progress
    int32_t retries;
    bool continuous;   // unit after unit on every port
    int32_t units;     // --continuous: end each port after this many units (0: no end)
    int32_t port_count;
    const char *ports[MAX_PORTS];
    run_mode mode;
    uint32_t read_address; // --read
    int32_t read_length;
    uint32_t unit_id_address; // --unit-id-at (length 0: not given)
    int32_t unit_id_length;
    // --serial-at ADDRESS --serial-format FORMAT: each unit's own number in a field of the image,
    // from --serial-start N (to --serial-end M), kept in FILE.serial beside the record file.
    bool serial_given;
    uint32_t serial_address;
    serial_format serial;
    bool serial_placeholder_given; // --serial-placeholder: the field's bytes in the image
    uint8_t serial_placeholder[SERIAL_FIELD_MAX];
    bool serial_start_given;
    uint64_t serial_start;
    uint64_t serial_end; // the format's largest number unless given
    bool serial_new;     // --new-serial: no unit keeps the serial its field holds
    const char *serials_path; // --serials FILE: a list instead of --serial-start's counter
    int32_t serial_lease; // --serial-lease N: N numbers a lease from the plant database (0: the counter)
};

// The serial options as a port's process and the command's start check take them.
void serial_source_of(const cli_options *o, serial_source *s);

// Fills `o` from the arguments. Returns 0, or -1 after saying what is wrong on standard error.
int parse_command_line(int argc, char **argv, cli_options *o);
void print_usage(FILE *to);
// The name the usage and its hints give the program: as it was started (a release's file is
// firmware-update-console-1.2.0.exe). Default "firmware-update".
void set_program_name(const char *name);
// Refuses, before anything is opened for writing, a port given twice (by any name), a log or
// record that is the image or a port, and a record that is the log. Returns 0, or -1 after saying what is wrong on standard error.
int check_paths(const cli_options *o);
