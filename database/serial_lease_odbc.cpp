#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "odbc_common.h"
#include "odbc_store.h"
#include "schema_upgrade.h"
#include "serial_lease.h"

// The one range of numbers the plant hands out to its benches.
#define RANGE_NAME "'unit_serial'"

enum { SQL_TEXT = 512, NUMBER_TEXT = 32 };

static bool failed(SQLSMALLINT type, SQLHANDLE handle, char state[STATE_CAPACITY], char *reason, size_t capacity)
{
    odbc_diagnose(type, handle, state, reason, capacity);
    return false;
}

// One statement; with `out`, the first column of its first row as text ("" when no row came).
static bool run(SQLHDBC connection, const char *sql, const char *const *parameters, int count, char *out,
                size_t out_capacity, char state[STATE_CAPACITY], char *reason, size_t capacity)
{
    SQLHSTMT statement = SQL_NULL_HSTMT;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, connection, &statement)))
        return failed(SQL_HANDLE_DBC, connection, state, reason, capacity);
    SQLLEN lengths[2];
    for (int i = 0; i < count && i < 2; i++) {
        lengths[i] = (SQLLEN)strlen(parameters[i]);
        SQLBindParameter(statement, (SQLUSMALLINT)(i + 1), SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                         (SQLULEN)lengths[i] + 1, 0, (SQLPOINTER)parameters[i], 0, &lengths[i]);
    }
    // An UPDATE or INSERT that touched no row is SQL_NO_DATA: no failure, and no row to fetch.
    SQLRETURN r = SQLExecDirect(statement, (SQLCHAR *)sql, SQL_NTS);
    bool done = SQL_SUCCEEDED(r) || r == SQL_NO_DATA;
    if (!done)
        failed(SQL_HANDLE_STMT, statement, state, reason, capacity);
    if (out != NULL)
        out[0] = '\0';
    if (SQL_SUCCEEDED(r) && out != NULL) {
        SQLRETURN fetched = SQLFetch(statement);
        SQLLEN length = 0;
        if (SQL_SUCCEEDED(fetched) &&
            (!SQL_SUCCEEDED(SQLGetData(statement, 1, SQL_C_CHAR, out, (SQLLEN)out_capacity, &length)) ||
             length == SQL_NULL_DATA))
            out[0] = '\0';
        if (fetched == SQL_ERROR)
            done = failed(SQL_HANDLE_STMT, statement, state, reason, capacity);
    }
    SQLFreeHandle(SQL_HANDLE_STMT, statement);
    return done;
}

// The lease's transaction: the range's row made when the plant has none (from --serial-start),
// moved past the lease in one UPDATE (which holds the row against every other bench until the
// commit), and the lease noted for the plant's trace.
static int lease_once(SQLHDBC connection, const serial_lease *l, const char *machine, uint64_t *first,
                      uint64_t *last, char state[STATE_CAPACITY], char *reason, size_t capacity)
{
    char sql[SQL_TEXT], text[NUMBER_TEXT];
    unsigned long long start = l->start, end = l->end, size = l->size;
    snprintf(sql, sizeof sql,
             "INSERT INTO serial_ranges (name, next_serial) VALUES (" RANGE_NAME ", %llu) ON CONFLICT (name) DO NOTHING",
             start);
    if (!run(connection, sql, NULL, 0, NULL, 0, state, reason, capacity))
        return LEASE_NOT_TAKEN;
    snprintf(sql, sizeof sql,
             "UPDATE serial_ranges SET next_serial = GREATEST(next_serial, %llu) + %llu WHERE name = " RANGE_NAME
             " AND GREATEST(next_serial, %llu) <= %llu RETURNING next_serial - %llu",
             start, size, start, end, size);
    if (!run(connection, sql, NULL, 0, text, sizeof text, state, reason, capacity))
        return LEASE_NOT_TAKEN;
    if (text[0] == '\0') {
        snprintf(reason, capacity, "serial_ranges holds no number to %llu", end);
        return LEASE_USED_UP;
    }
    char *after = NULL;
    unsigned long long v = strtoull(text, &after, 10);
    if (text[0] < '0' || text[0] > '9' || *after != '\0' || v > end) {
        snprintf(reason, capacity, "serial_ranges gave '%.40s', no number to %llu", text, end);
        return LEASE_NOT_TAKEN;
    }
    *first = v;
    *last = end - v < size - 1u ? end : v + size - 1u;
    snprintf(sql, sizeof sql,
             "INSERT INTO serial_leases (range_name, first_serial, last_serial, host, machine) VALUES (" RANGE_NAME
             ", %llu, %llu, ?, ?)",
             (unsigned long long)*first, (unsigned long long)*last);
    const char *parameters[2] = {l->host, machine};
    if (!run(connection, sql, parameters, 2, NULL, 0, state, reason, capacity))
        return LEASE_NOT_TAKEN;
    if (!SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, connection, SQL_COMMIT))) {
        failed(SQL_HANDLE_DBC, connection, state, reason, capacity);
        return LEASE_NOT_TAKEN;
    }
    return LEASE_TAKEN;
}

int lease_from_database(const serial_lease *l, const char *machine, uint64_t *first, uint64_t *last, char *reason,
                        size_t capacity)
{
    SQLHDBC connection = SQL_NULL_HDBC;
    if (odbc_open(l->connection, false, &connection, reason, capacity) != STORE_OK)
        return LEASE_NOT_TAKEN;
    SQLSetConnectAttr(connection, SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_OFF, 0);
    char state[STATE_CAPACITY] = "";
    int r = lease_once(connection, l, machine, first, last, state, reason, capacity);
    // A database made before the lease tables: upgraded as the sender would, then asked again.
    if (r == LEASE_NOT_TAKEN && odbc_missing_table(state)) {
        SQLEndTran(SQL_HANDLE_DBC, connection, SQL_ROLLBACK);
        if (upgrade_schema(connection, reason, capacity) == STORE_OK)
            r = lease_once(connection, l, machine, first, last, state, reason, capacity);
    }
    if (r != LEASE_TAKEN)
        SQLEndTran(SQL_HANDLE_DBC, connection, SQL_ROLLBACK);
    SQLDisconnect(connection);
    SQLFreeHandle(SQL_HANDLE_DBC, connection);
    return r;
}
