// The sender's copy of each port's fixture state, kept from the lines the command sends on the
// sender's standard input (fixture_line.h), and their rows in the table fixtures: a changed
// state at once, a port whose only change is its block at most once a second, every row again
// every 10 s (so that its heard stays fresh). While the database is away only the latest state
// of each port waits.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "fixture_line.h"

enum {
    FIXTURE_PORTS = 64,
    FIXTURE_BLOCK_MS = 1000,
    FIXTURE_REFRESH_MS = 10000
};

// Bytes from the sender's standard input, in pieces of any size: true once the line that ends
// the run has come. A line that is not a fixture's is said once on standard error and dropped.
bool take_run_input(const char *bytes, size_t length);
// The run is over (or the command gone): every port known is stopped, changed at `changed`.
void stop_fixtures(const char *changed);
// The rows to write at `now_ms`, their places in `due`; how many.
int fixtures_due(uint64_t now_ms, int *due, int capacity);
const fixture_row *fixture_at(int index);
// Those rows are in the table as they are now.
void fixtures_written(const int *due, int count, uint64_t now_ms);
// Nothing known: a new run (and each test) starts from here.
void forget_fixtures(void);

// Writes the rows due now (connecting first when there are any): STORE_OK (odbc_store.h), or
// STORE_UNREACHABLE with `reason`, the rows then waiting. A missing table fixtures is said once
// and does not stop the records.
int write_due_fixtures(const char *connection, uint64_t now_ms, char *reason, size_t capacity);

// The sender's clocks: monotonic milliseconds, and UTC as the records write it.
uint64_t sender_clock_ms(void);
void sender_utc_text(char *out, size_t capacity);
