// Several ports at once: one process per port runs its update (port_worker.h); this process
// reads their traces and reports, shows their progress, passes Ctrl-C on, and sums them up.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "command_line.h"

// Updates every port of `o` with `image` and prints the summary. `log` (or null) receives the
// trace, and is closed. Returns the highest exit code of any port.
int run_ports(const cli_options *o, uint8_t *image, int32_t image_size, FILE *log);

