// The senders with the watchdog (watchdog.h) over their database calls: --send-records ends
// within its limit against a server that does not answer, and a run's sender ends and is
// started again by the command (sender_process.h), which says so.
#pragma once

#include <stdint.h>

// send_record_file, ended (exit 7, saying how many records wait) when the database stops answering.
int send_records_watched(const char *path, const char *connection);
// follow_record_file, ended with WATCHDOG_EXIT when the database stops answering: the limit
// runs while a pass is under way, not while `ended` waits for the run.
int follow_run_watched(const char *path, const char *connection, bool (*ended)(uint32_t wait_ms));
