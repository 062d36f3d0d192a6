// The options of firmware-update, as parsed from its command line.
#pragma once

#include <stdint.h>
#include <stdio.h>

enum {
    MAX_PORTS = 32,
    MAX_RETRIES = 1000
};

// The exit codes, documented in --help and the man page. With several ports the highest code
// of any port is the program's.
enum exit_code {
    EXIT_VERIFIED = 0,      // every device updated and its flash verified
    EXIT_VERIFY_FAILED = 1, // a device's CRC differed from the image's (the updater's FAILED)
    EXIT_BAD_USAGE = 2,     // bad command line or bad image: nothing was sent
    EXIT_PORT_ERROR = 3,    // a port could not be opened or configured
    EXIT_TIME_LIMIT = 4,    // --wait or --timeout ran out
    EXIT_INTERRUPTED = 130  // Ctrl-C (SIGINT) or SIGTERM
};

struct cli_options {
    const char *image_path; // null: the image built into the program
    bool check_image;
    bool list;
    bool help;
    bool version;
    bool trace;
    bool json;
    const char *log_path;
    double wait_s;     // 0: wait for the device for ever
    double timeout_s;  // 0: no limit on a port's whole update
    int32_t retries;
    int32_t port_count;
    const char *ports[MAX_PORTS];
};

// Fills `o` from the arguments. Returns 0, or -1 after saying what is wrong on standard error.
int parse_command_line(int argc, char **argv, cli_options *o);
void print_usage(FILE *to);
