// What the ODBC writer (odbc_store) and reader (odbc_read) share: opening a connection and
// reading a failure's diagnostic. Only those two include it, for it brings in the ODBC headers.
#pragma once

#if defined(_WIN32)
#include <windows.h>
#endif
// The ANSI calls by their plain names (SQLDriverConnect, not SQLDriverConnectA): Wine's odbc32
// passes those on to the host's unixODBC, but its ...A entry points are stubs that abort.
#if defined(UNICODE)
#error "the plant database calls ODBC's ANSI functions: build it without UNICODE"
#endif
#include <stddef.h>
#include <sql.h>
#include <sqlext.h>

enum { STATE_CAPACITY = 6 };

// A new connection (the environment made once): STORE_OK with `*opened`, or STORE_UNREACHABLE
// with the driver's words in `reason`. `read_only` asks the driver for a read-only connection.
int odbc_open(const char *connection_string, bool read_only, SQLHDBC *opened, char *reason, size_t capacity);
// The first diagnostic of a handle: its SQLSTATE in `state`, its words on one line in `reason`.
void odbc_diagnose(SQLSMALLINT type, SQLHANDLE handle, char state[STATE_CAPACITY], char *reason, size_t capacity);
// Whether a SQLSTATE begins with `prefix` (a class, "08", or a whole state).
bool odbc_state_is(const char *state, const char *prefix);
// Whether a SQLSTATE says a table is missing (PostgreSQL 42P01, SQL Server 42S02).
bool odbc_missing_table(const char *state);
