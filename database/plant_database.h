// What the command line uses of the plant database: its sender beside a run, --send-records,
// the sender started as a program of its own (Windows), and the live view's count.
#pragma once

#include "run_end.h"
#include "sender.h"
#include "sender_process.h"
#include "waiting_count.h"
#include "watched_send.h"

// How long the end of a run waits for the sender's last try (a connect, a batch).
enum { SENDER_FINISH_MS = 10000 };

// The sender of a run started as a program of its own (sender_arguments).
inline int follow_run_records(const char *path, const char *connection)
{
    return follow_run_watched(path, connection, standard_input_ended);
}
