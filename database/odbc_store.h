// The plant database through ODBC (odbc32 on Windows, unixODBC on Linux): one connection,
// and batches of records inserted into the table units in one transaction each.
#pragma once

#include <stddef.h>

#include "fixture_line.h"
#include "record_line.h"

enum { STORE_REASON_CAPACITY = 512 };

// What became of an attempt: STORE_OK; STORE_UNREACHABLE (no connection, or it broke: try
// again later); STORE_NO_TABLE (connected, but the table units is missing).
enum { STORE_OK = 0, STORE_UNREACHABLE = 1, STORE_NO_TABLE = 2 };
// What became of each row of a batch.
enum { ROW_SENT = 0, ROW_ALREADY = 1, ROW_REFUSED = 2 };

// Connects when not connected. STORE_OK, or STORE_UNREACHABLE with the driver's words in
// `reason` (a wrong password, no such driver, the server down).
int store_connect(const char *connection, char *reason, size_t capacity);
void store_disconnect(void);
// Puts rows[0..count) in the table: those whose record_id is there already are left, the rest
// inserted and committed together. A refusal of the batch for its data (a record_id inserted
// meanwhile by another sender, a value the column refuses) is sorted out row by row, each row
// then committed alone. `outcome[i]` says what became of row i, and for ROW_REFUSED
// `refusal` gets the database's words for the first one. STORE_OK, or another status with
// `reason`, nothing of the batch counted as sent.
int store_rows(const record_row *rows, int count, int *outcome, char *refusal, size_t refusal_capacity, char *reason,
               size_t capacity);
// Writes each row into the table fixtures, in one transaction: an UPDATE of the row of its host
// and port, and an INSERT when there was none (statements PostgreSQL and SQL Server both take);
// heard is the database's CURRENT_TIMESTAMP. A row refused for its data is sorted out as
// store_rows does (`outcome[i]` ROW_SENT or ROW_REFUSED). STORE_OK; STORE_NO_TABLE, the
// connection kept; or STORE_UNREACHABLE with `reason`.
int store_fixtures(const fixture_row *const *rows, int count, int *outcome, char *refusal, size_t refusal_capacity,
                   char *reason, size_t capacity);
// Test hook: a function called after each commit, before anything else happens.
void store_after_commit(void (*hook)(void));
