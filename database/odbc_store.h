// The plant database through ODBC (odbc32 on Windows, unixODBC on Linux): one connection,
// and batches of records inserted into the table units in one transaction each.
#pragma once

#include <stddef.h>

#include "fixture_line.h"
#include "record_line.h"

enum { STORE_REASON_CAPACITY = 512 };

// What became of an attempt: STORE_OK; STORE_UNREACHABLE (no connection, or it broke: try
// again later); STORE_NO_TABLE (connected, but the table units is missing); STORE_REFUSED
// (connected, but the database refuses the rows whatever they hold: no permission, read-only,
// a time limit, a column missing or of another type; store_last_state() says which).
enum { STORE_OK = 0, STORE_UNREACHABLE = 1, STORE_NO_TABLE = 2, STORE_REFUSED = 3 };
// What became of each row of a batch: ROW_REFUSED for its data, ROW_CONFLICT when a record of
// its record_id with other values is in the table, ROW_WAITING when the batch stopped before it.
enum { ROW_SENT = 0, ROW_ALREADY = 1, ROW_REFUSED = 2, ROW_CONFLICT = 3, ROW_WAITING = 4 };

// Connects when not connected. STORE_OK, or STORE_UNREACHABLE with the driver's words in
// `reason` (a wrong password, no such driver, the server down).
int store_connect(const char *connection, char *reason, size_t capacity);
void store_disconnect(void);
// Puts rows[0..count) in the table: those whose record_id is there already are left (or, with
// other values, in conflict), the rest inserted and committed together. A refusal of the batch
// is sorted out a few rows at a time, then row by row where those were refused, each committed
// alone: a row refused for its own sake (once another row got in, or for its data: a value a
// column or a trigger refuses) is ROW_REFUSED with the database's words, SQLSTATE and all, in
// refusals[i], and the others go on. A refusal that no row gets past (every row refused alike,
// or for other than its data) stops the batch: STORE_REFUSED, its rows from there on ROW_WAITING.
// `outcome[i]` says what became of row i. STORE_OK, or another status with `reason`.
int store_rows(const record_row *rows, int count, int *outcome, char (*refusals)[STORE_REASON_CAPACITY], char *reason,
               size_t capacity);
// The SQLSTATE of the last failure ("" when none was given), and whether it came once connected
// (a statement refused or the connection broken) rather than from the connect itself.
const char *store_last_state(void);
bool store_last_was_connected(void);
// What the last failure of `status` was, in the operator's words: "cannot connect" only when no
// connection was made; else what refused (a permission, read-only, a time limit...).
const char *store_failure_words(int status);
// Writes each row into the table fixtures, in one transaction: an UPDATE of the row of its host
// and port, and an INSERT when there was none (statements PostgreSQL and SQL Server both take);
// heard is the database's CURRENT_TIMESTAMP. A row refused for its data is sorted out as
// store_rows does (`outcome[i]` ROW_SENT or ROW_REFUSED). STORE_OK; STORE_NO_TABLE, the
// connection kept; or STORE_UNREACHABLE with `reason`.
int store_fixtures(const fixture_row *const *rows, int count, int *outcome, char *refusal, size_t refusal_capacity,
                   char *reason, size_t capacity);
// Test hook: a function called after each commit, before anything else happens.
void store_after_commit(void (*hook)(void));
// Run as each wait on the database begins (the connect, each step of the schema's upgrade, the
// batches after a commit) with the longest that wait may take: a watchdog's arm.
void store_on_wait(void (*arm)(long limit_ms));
void store_wait_begins(long limit_ms);
