// devsim's command line: what the simulated device and its line do, and how the run ends.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "device_model.h"

enum { PATH_CAPACITY = 512 };

struct options {
    const char *link;
    const char *dump_path;
    const char *flash_file; // --flash-file: what every unit's flash holds (read by parse_options)
    device_faults faults;
    uint32_t baud;
    bool exit_after_reset;
    uint32_t exit_after_ms;
    uint32_t unplug_after_blocks;
    uint32_t replug_after_ms;
    bool unplug_when_failed;
    bool quiet;
};

void print_usage(FILE *f);
// Returns 0 on success, 1 for --help (the usage went to stdout), 2 for a bad command line (a
// line on stderr).
int parse_options(int argc, char **argv, options *o);
