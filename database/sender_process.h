// The sender runs in a process of its own beside the ports' processes, so that a connect or a
// query that blocks never touches a port: started before them, told the ports' states on its
// standard input during the run and the run's end after the summary, and waited for a while.
#pragma once

#include <stddef.h>

// 0, or -1 with `reason` (the run then goes on, its records waiting in the file). A sender that
// dies during the run is started again after a growing pause, which one notice says.
int start_sender(const char *record_path, const char *connection, char *reason, size_t capacity);
// Windows starts the sender as this program again, with a pipe's handle on its command line that
// brings it the connection (never the command line itself): 1 with `path` and `connection` when
// this process is that sender, -1 with `reason` when the arguments ask for it but are no
// sender's (a user's), 0 otherwise.
int sender_arguments(int argc, char **argv, const char **path, const char **connection, char *reason,
                     size_t capacity);
// The sender's notices come up a pipe, so that the command prints them between its live
// lines rather than the sender into them: one line (without its line end) a call, false when
// no whole line waits.
bool sender_notice(char *line, size_t capacity);
// A fixture's line (fixture_line.h) for the sender, written without waiting: how much of
// `bytes` went (0 when the pipe is full), or -1 when there is no sender.
long tell_sender(const char *bytes, size_t length);
// Whether a sender was started again since the last call: it knows no port's state yet.
bool sender_started_again(void);
// After the run: tells the sender, which tries once more and says whether every record is
// in; its notices are passed on to standard error. Waits at most `wait_ms` for it, then says
// how many records wait.
void finish_sender(unsigned wait_ms);
