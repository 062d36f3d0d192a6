// The console the command runs in: its standard streams, the terminal its live lines are drawn
// on, and its arguments in UTF-8. Linux: console_posix.cpp; Windows: console_win32.cpp.
#pragma once

#include <stdio.h>

#include "command_line.h"

enum {
    LIVE_LINE_CAPACITY = 512,       // a live line's longest, its end included
    LIVE_LINES_MOST = MAX_PORTS + 2, // a line a port, the totals, the records waiting for the database
    DEFAULT_COLUMNS = 80            // where the width cannot be had
};

// The program's arguments in UTF-8, as records and JSON carry names: Linux gives them as they
// were typed; Windows takes them from its wide command line, whatever its ANSI code page.
void arguments_in_utf8(int *argc, char ***argv);
// Windows: in this process's own command line, which the ports' processes are given and other
// programs read, every copy of the argument `shown` gets the characters where `hidden` differs
// overwritten with 'x' (a password). Linux: a no-op, its argv was overwritten as it was parsed.
void hide_in_command_line(const char *shown, const char *hidden);
// Standard input, output and error usable (a closed one taken care of); false, after saying
// why on standard error, when the summary would be lost.
bool standard_streams_ready(void);
// Whether `to` is a terminal or console (live lines), and standard error's width in columns.
bool is_terminal(FILE *to);
int terminal_columns(void);
// The live lines on standard error, a terminal or console: `count` rows (no line ends, each
// shorter than the width) drawn over the `drawn_before` rows drawn last, the cursor left below
// them; and those rows cleared, the cursor at the first.
void draw_live_rows(const char *const *rows, int count, int drawn_before);
void erase_live_rows(int drawn);
