#include "odbc_read.h"

#include <stdio.h>
#include <string.h>

#include "odbc_common.h"

enum { QUERY_TIMEOUT_S = 10, DBMS_NAME_CAPACITY = 64 };

// One connection per thread: the dashboard gives each query to a thread of its own, and leaves
// a thread stuck on a server that does not answer to itself with its connection.
static thread_local SQLHDBC reader = SQL_NULL_HDBC;

bool read_connected(void)
{
    return reader != SQL_NULL_HDBC;
}

void read_disconnect(void)
{
    if (reader == SQL_NULL_HDBC)
        return;
    SQLDisconnect(reader);
    SQLFreeHandle(SQL_HANDLE_DBC, reader);
    reader = SQL_NULL_HDBC;
}

// A failed statement: the table missing, or (a connection broken, anything else) unreachable
// for now, the connection dropped so that the next query makes it again.
static int read_failed(SQLSMALLINT type, SQLHANDLE handle, char *reason, size_t capacity)
{
    char state[STATE_CAPACITY];
    odbc_diagnose(type, handle, state, reason, capacity);
    if (odbc_missing_table(state))
        return STORE_NO_TABLE;
    read_disconnect();
    return STORE_UNREACHABLE;
}

// The same for a statement, freed before its connection may be.
static int statement_failed(SQLHSTMT statement, char *reason, size_t capacity)
{
    char state[STATE_CAPACITY];
    odbc_diagnose(SQL_HANDLE_STMT, statement, state, reason, capacity);
    SQLFreeHandle(SQL_HANDLE_STMT, statement);
    if (odbc_missing_table(state))
        return STORE_NO_TABLE;
    read_disconnect();
    return STORE_UNREACHABLE;
}

// Runs a statement without parameters or rows; the connection is kept whatever it answers.
static int execute_direct(const char *sql, char *reason, size_t capacity)
{
    SQLHSTMT statement = SQL_NULL_HSTMT;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, reader, &statement)))
        return read_failed(SQL_HANDLE_DBC, reader, reason, capacity);
    int status = STORE_OK;
    if (!SQL_SUCCEEDED(SQLExecDirect(statement, (SQLCHAR *)sql, SQL_NTS))) {
        char state[STATE_CAPACITY];
        odbc_diagnose(SQL_HANDLE_STMT, statement, state, reason, capacity);
        status = odbc_missing_table(state) ? STORE_NO_TABLE : STORE_UNREACHABLE;
    }
    SQLFreeHandle(SQL_HANDLE_STMT, statement);
    return status;
}

int read_connect(const char *connection, char *reason, size_t capacity)
{
    if (reader != SQL_NULL_HDBC)
        return STORE_OK;
    int status = odbc_open(connection, true, &reader, reason, capacity);
    if (status != STORE_OK)
        return status;
    // psqlODBC takes SQL_ATTR_ACCESS_MODE without acting on it: the session itself is made
    // read-only, so that every transaction of this connection refuses to write.
    SQLCHAR dbms[DBMS_NAME_CAPACITY] = "";
    SQLSMALLINT length = 0;
    SQLGetInfo(reader, SQL_DBMS_NAME, dbms, (SQLSMALLINT)sizeof dbms, &length);
    if (strcmp((const char *)dbms, "PostgreSQL") == 0) {
        status = execute_direct("SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY", reason, capacity);
        if (status != STORE_OK) {
            read_disconnect();
            return STORE_UNREACHABLE;
        }
    }
    return STORE_OK;
}

int read_execute(const char *sql, char *reason, size_t capacity)
{
    if (reader == SQL_NULL_HDBC) {
        snprintf(reason, capacity, "not connected");
        return STORE_UNREACHABLE;
    }
    return execute_direct(sql, reason, capacity);
}

int read_query(const char *sql, const char *const *parameters, int count, read_each each, void *context, char *reason,
               size_t capacity)
{
    static thread_local char values[READ_COLUMNS][READ_VALUE_CAPACITY];
    static thread_local SQLLEN parameter_lengths[READ_PARAMETERS];
    if (reader == SQL_NULL_HDBC) {
        snprintf(reason, capacity, "not connected");
        return STORE_UNREACHABLE;
    }
    if (count > READ_PARAMETERS) {
        snprintf(reason, capacity, "too many parameters");
        return STORE_UNREACHABLE;
    }
    SQLHSTMT statement = SQL_NULL_HSTMT;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, reader, &statement)))
        return read_failed(SQL_HANDLE_DBC, reader, reason, capacity);
    SQLSetStmtAttr(statement, SQL_ATTR_QUERY_TIMEOUT, (SQLPOINTER)(SQLULEN)QUERY_TIMEOUT_S, 0);
    for (int i = 0; i < count; i++) {
        const char *v = parameters[i];
        parameter_lengths[i] = v != NULL ? (SQLLEN)strlen(v) : SQL_NULL_DATA;
        SQLBindParameter(statement, (SQLUSMALLINT)(i + 1), SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                         v != NULL ? (SQLULEN)strlen(v) + 1 : 1, 0, (SQLPOINTER)(v != NULL ? v : ""), 0,
                         &parameter_lengths[i]);
    }
    if (!SQL_SUCCEEDED(SQLExecDirect(statement, (SQLCHAR *)sql, SQL_NTS)))
        return statement_failed(statement, reason, capacity);
    SQLSMALLINT columns = 0;
    SQLNumResultCols(statement, &columns);
    if (columns > READ_COLUMNS)
        columns = READ_COLUMNS;
    read_row row;
    row.count = columns;
    SQLRETURN fetched;
    while (SQL_SUCCEEDED(fetched = SQLFetch(statement))) {
        for (int c = 0; c < columns; c++) {
            SQLLEN length = 0;
            values[c][0] = '\0';
            SQLRETURN got = SQLGetData(statement, (SQLUSMALLINT)(c + 1), SQL_C_CHAR, values[c], READ_VALUE_CAPACITY,
                                       &length);
            row.values[c] = SQL_SUCCEEDED(got) && length != SQL_NULL_DATA ? values[c] : NULL;
        }
        if (!each(context, &row))
            break;
    }
    if (fetched == SQL_ERROR)
        return statement_failed(statement, reason, capacity);
    SQLFreeHandle(SQL_HANDLE_STMT, statement);
    return STORE_OK;
}
