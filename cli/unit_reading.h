// --read and --check as the command tells them: how a port's read ended, in its exit code and
// one line, and the outcome's name that the JSON and the records give a check.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "unit_read.h"
#include "command_line.h"
#include "updater.h"

// The exit code and line of a read that ended (STATE_READ_DONE or STATE_NO_ANSWER): a read
// 0; a check 0 when the unit holds the image, 1 when not; 4 when the unit did not answer.
int reading_outcome(const updater *u, char *text, size_t capacity);
// A read's outcome in words: "read", or --check's "holds the image" and "differs"; else as an
// update's (outcome_name).
const char *reading_outcome_name(run_mode mode, int code);
// Block numbers (from 1) whose bit is set in `bitmap`, ", "-separated, in `out`; cut short
// with ", ..." where they do not fit.
void list_blocks(const uint8_t *bitmap, int32_t blocks, char *out, size_t capacity);
