// The Windows console for the command line (console.h's Windows half, console_win32.cpp):
// whether output goes to a console or is redirected, redrawing the live lines (VT sequences
// where the console takes them, else cursor positioning), and Ctrl-C, Ctrl-Break and closing
// the console as the three stops the Linux command has for SIGINT, SIGTERM and SIGHUP.
#pragma once

#include <windows.h>
#include <stddef.h>

#include "console.h" // LIVE_LINES_MOST, LIVE_LINE_CAPACITY

enum console_kind {
    CONSOLE_REDIRECTED = 0, // a file, a pipe, NUL: plain lines
    CONSOLE_VT = 1,         // a console that takes VT sequences (they are now enabled on it)
    CONSOLE_CURSOR = 2      // a console without them: redrawn by cursor positioning
};

enum console_stop {
    STOP_NONE = 0,
    STOP_INTERRUPT = 1, // Ctrl-C, as SIGINT
    STOP_TERMINATE = 2, // Ctrl-Break, as SIGTERM
    STOP_HANGUP = 3     // the console closed, as SIGHUP
};

enum {
    CLOSE_GRACE_MS = 4000 // Windows ends the process 5 s after a close event
};

// Whether `handle` is a console screen buffer (true) or redirected somewhere (false).
bool is_console(HANDLE handle);
// What `handle` is; on a console, turns VT processing on when the console accepts it.
console_kind prepare_console(HANDLE handle);

// Live lines on `handle`, drawn by the means `kind` names (CONSOLE_REDIRECTED draws nothing).
// The first draw writes `count` lines where the cursor is; each later one writes them again over
// the same rows, each cleared to the end of its row, and leaves the cursor below the last.
// Returns 0, or -1 when the console refused a write or `count` is above LIVE_LINES_MOST.
int draw_live_lines(HANDLE handle, console_kind kind, const char *const *lines, int count);
// Forgets the rows drawn: the next draw starts where the cursor is.
void end_live_lines(void);
// The bytes draw_live_lines writes on a VT console, in `out`; `drawn_before` is how many lines
// the previous draw wrote (0 for the first). Returns the length, or -1 when it does not fit.
int format_vt_redraw(const char *const *lines, int count, int drawn_before, char *out, size_t capacity);

// Installs console_control_handler; false when Windows refused it.
bool install_stop_handler(void);
// The handler itself, callable directly: records the stop and counts it, and returns TRUE for
// the three events above (FALSE for log-off and shut-down, which are not ours). Ctrl-C and
// Ctrl-Break add one to the count, as SIGINT and SIGTERM do; a close sets it to two at least, as
// SIGHUP does, then waits (at most CLOSE_GRACE_MS) for stop_finished, since Windows ends the
// process as soon as the handler returns.
BOOL WINAPI console_control_handler(DWORD event);
// The stops so far: 0 none, 1 finish what is in progress, 2 or more stop now.
int stop_count(void);
// The last stop asked for.
console_stop last_stop(void);
// The front end has closed its ports: a close event waiting in the handler may end the process.
void stop_finished(void);
// Back to no stop (between tests, or a front end starting again).
void reset_stops(void);
