// The whole life of one port's process, the same on both systems: the command starts it
// (start_worker, workers.h) and hands it the image; it updates its port and reports how it goes.
#pragma once

#include <stdint.h>

#include "command_line.h"

// Takes the image from the command (port_report.h), then runs port `index`'s update, or its
// units with --continuous, reported on `report_channel`. Returns the process's exit code.
int run_port_worker(const cli_options *o, int index, intptr_t report_channel);
