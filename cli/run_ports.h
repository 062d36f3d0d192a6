// Several ports at once: one process per port runs its update (update_port.h); this process
// reads their traces and reports, shows their progress, passes Ctrl-C on, and sums them up.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "command_line.h"

// Updates every port of `o` with `image` and prints the summary. `log` (or null) receives the
// trace, and is closed. Returns the highest exit code of any port.
int run_ports(const cli_options *o, uint8_t *image, int32_t image_size, FILE *log);

// The whole life of port `index`'s process (started by start_worker, cli_host.h): its update,
// or its units with --continuous, reported on `report_channel`. Returns its exit code.
int run_port_worker(const cli_options *o, int index, uint8_t *image, int32_t image_size, intptr_t report_channel);
