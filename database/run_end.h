// In the sender: its standard input carries the command's lines during the run (the ports'
// fixture states, fixture_rows.h), then "end"; the run is also over when it closes.
#pragma once

#include <stdint.h>

// Takes the lines that come within `wait_ms`: true once the run is over.
bool standard_input_ended(uint32_t wait_ms);
