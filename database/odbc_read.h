// Reading the plant database through ODBC, for the dashboard: one read-only connection, and
// queries whose values are always bound as parameters, their rows handed over as text. The
// connection is the calling thread's own.
#pragma once

#include <stddef.h>

#include "odbc_store.h"

enum { READ_COLUMNS = 20, READ_VALUE_CAPACITY = 1024, READ_PARAMETERS = 8 };

// One row of a result: each column's text (longer values cut at READ_VALUE_CAPACITY - 1
// bytes), null for SQL NULL.
struct read_row {
    int count;
    const char *values[READ_COLUMNS];
};

// Called for each row in turn; returns false to stop reading.
typedef bool (*read_each)(void *context, const read_row *row);

// Connects when not connected, read-only: the driver asked for it, and a PostgreSQL session
// made read-only as well. STORE_OK, or STORE_UNREACHABLE with the driver's words in `reason`.
int read_connect(const char *connection, char *reason, size_t capacity);
void read_disconnect(void);
bool read_connected(void);
// Runs `sql` with parameters[0..count) bound as text to its markers (null for NULL) and hands
// each row to `each`. STORE_OK; STORE_NO_TABLE (a table is missing) or STORE_UNREACHABLE
// (anything else: the connection is dropped, to be made again) with `reason`.
int read_query(const char *sql, const char *const *parameters, int count, read_each each, void *context, char *reason,
               size_t capacity);
// Runs a statement that returns no rows (tests use it to show that writes are refused).
int read_execute(const char *sql, char *reason, size_t capacity);
