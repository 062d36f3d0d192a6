// The sender runs in a process of its own beside the ports' processes, so that a connect or a
// query that blocks never touches a port: started before them, told of the run's end after the
// summary, and waited for a while.
#pragma once

#include <stddef.h>

// 0, or -1 with `reason` (the run then goes on, its records waiting in the file).
int start_sender(const char *record_path, const char *connection, char *reason, size_t capacity);
// After the run: tells the sender, which tries once more and says whether every record is
// in. Waits at most `wait_ms` for it.
void finish_sender(unsigned wait_ms);
