#include "odbc_store.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "odbc_common.h"
#include "schema_upgrade.h"

enum { SQL_CAPACITY = 65536 };

static SQLHDBC connection = SQL_NULL_HDBC;
enum { MULTI_ROWS = 80, PARAMETERS = RECORD_COLUMN_COUNT + 2 }; // 80 rows of 25: within SQL Server's 2100
// The INSERT of one row, and of MULTI_ROWS rows at once (a round trip each, not a row each).
static SQLHSTMT insert_statements[2] = {SQL_NULL_HSTMT, SQL_NULL_HSTMT};
static void (*after_commit)(void) = NULL;

void store_after_commit(void (*hook)(void))
{
    after_commit = hook;
}

// A refusal of the data, row by row to be sorted out: a duplicate key (PostgreSQL 23505, SQL
// Server 23000), a value a column refuses (class 22), another constraint (class 23).
static bool data_refusal(const char *state)
{
    return odbc_state_is(state, "22") || odbc_state_is(state, "23");
}

void store_disconnect(void)
{
    for (int k = 0; k < 2; k++) {
        if (insert_statements[k] != SQL_NULL_HSTMT)
            SQLFreeHandle(SQL_HANDLE_STMT, insert_statements[k]);
        insert_statements[k] = SQL_NULL_HSTMT;
    }
    if (connection != SQL_NULL_HDBC) {
        SQLEndTran(SQL_HANDLE_DBC, connection, SQL_ROLLBACK);
        SQLDisconnect(connection);
        SQLFreeHandle(SQL_HANDLE_DBC, connection);
    }
    connection = SQL_NULL_HDBC;
}

static SQLRETURN run(SQLHSTMT statement, const char *sql)
{
    return SQLExecDirect(statement, (SQLCHAR *)sql, SQL_NTS);
}

int store_connect(const char *connection_string, char *reason, size_t capacity)
{
    if (connection != SQL_NULL_HDBC)
        return STORE_OK;
    int status = odbc_open(connection_string, false, &connection, reason, capacity);
    if (status != STORE_OK)
        return status;
    SQLSetConnectAttr(connection, SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_OFF, 0);
    status = upgrade_schema(connection, reason, capacity);
    if (status != STORE_OK)
        store_disconnect();
    return status;
}

// What a failed statement means: the table missing, or (a connection broken, anything else)
// unreachable for now; the connection is dropped, to be made again.
static int failed(SQLSMALLINT type, SQLHANDLE handle, char *reason, size_t capacity)
{
    char state[STATE_CAPACITY];
    odbc_diagnose(type, handle, state, reason, capacity);
    store_disconnect();
    return odbc_missing_table(state) ? STORE_NO_TABLE : STORE_UNREACHABLE;
}

// The query for the rows' ids already in the table. The ids are hex digits (record_line.h
// checks them, or derives them), so they go into the text as they are.
static void existing_query(const record_row *rows, int count, char *sql, size_t capacity)
{
    size_t used = (size_t)snprintf(sql, capacity, "SELECT record_id FROM units WHERE record_id IN (");
    for (int i = 0; i < count && used < capacity; i++)
        used += (size_t)snprintf(sql + used, capacity - used, "%s'%s'", i > 0 ? ", " : "", rows[i].record_id);
    if (used < capacity)
        snprintf(sql + used, capacity - used, ")");
}

// Whether the table units has the record's column i: one a user could not add is left out.
static bool column_stored(int i)
{
    return !schema_column_missing("units", RECORD_COLUMNS[i].name);
}

// The INSERT of `many` ? MULTI_ROWS rows : one row, prepared once a connection.
static bool prepare_insert(bool many, char *reason, size_t capacity, int *status)
{
    SQLHSTMT *statement = &insert_statements[many ? 1 : 0];
    if (*statement != SQL_NULL_HSTMT)
        return true;
    static char sql[32768];
    size_t used = (size_t)snprintf(sql, sizeof sql, "INSERT INTO units (");
    int parameters = 2;
    for (int i = 0; i < RECORD_COLUMN_COUNT; i++)
        if (column_stored(i)) {
            used += (size_t)snprintf(sql + used, sizeof sql - used, "%s, ", RECORD_COLUMNS[i].name);
            parameters++;
        }
    used += (size_t)snprintf(sql + used, sizeof sql - used, "record_id, line) VALUES ");
    for (int r = 0; r < (many ? MULTI_ROWS : 1); r++) {
        used += (size_t)snprintf(sql + used, sizeof sql - used, "%s(", r > 0 ? ", " : "");
        for (int i = 0; i < parameters; i++)
            used += (size_t)snprintf(sql + used, sizeof sql - used, "%s", i > 0 ? ", ?" : "?");
        used += (size_t)snprintf(sql + used, sizeof sql - used, ")");
    }
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, connection, statement))) {
        *statement = SQL_NULL_HSTMT;
        *status = failed(SQL_HANDLE_DBC, connection, reason, capacity);
        return false;
    }
    if (!SQL_SUCCEEDED(SQLPrepare(*statement, (SQLCHAR *)sql, SQL_NTS))) {
        *status = failed(SQL_HANDLE_STMT, *statement, reason, capacity);
        return false;
    }
    return true;
}

// Binds and executes the rows of `list` (1 or MULTI_ROWS of them): true, or false with the
// failure's SQLSTATE in `state`.
static bool insert_rows(const record_row *const *list, int count, char state[STATE_CAPACITY], char *reason,
                        size_t capacity)
{
    static SQLLEN lengths[MULTI_ROWS * PARAMETERS];
    SQLHSTMT statement = insert_statements[count > 1 ? 1 : 0];
    SQLUSMALLINT n = 1;
    for (int r = 0; r < count; r++) {
        const record_row *row = list[r];
        SQLLEN *length = &lengths[(size_t)r * PARAMETERS];
        for (int i = 0; i < RECORD_COLUMN_COUNT; i++) {
            if (!column_stored(i))
                continue;
            const char *v = row->values[i];
            int kind = RECORD_COLUMNS[i].kind;
            SQLSMALLINT type = (SQLSMALLINT)(kind == COLUMN_INTEGER ? SQL_INTEGER : kind == COLUMN_REAL ? SQL_DOUBLE : SQL_VARCHAR);
            length[i] = v != NULL ? (SQLLEN)strlen(v) : SQL_NULL_DATA;
            SQLBindParameter(statement, n++, SQL_PARAM_INPUT, SQL_C_CHAR, type, v != NULL ? (SQLULEN)strlen(v) + 1 : 1,
                             0, (SQLPOINTER)(v != NULL ? v : ""), 0, &length[i]);
        }
        length[RECORD_COLUMN_COUNT] = (SQLLEN)strlen(row->record_id);
        SQLBindParameter(statement, n++, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, RECORD_ID_HEX, 0,
                         (SQLPOINTER)row->record_id, 0, &length[RECORD_COLUMN_COUNT]);
        length[RECORD_COLUMN_COUNT + 1] = (SQLLEN)row->line_length;
        SQLBindParameter(statement, n++, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_LONGVARCHAR, row->line_length + 1, 0,
                         (SQLPOINTER)row->line, 0, &length[RECORD_COLUMN_COUNT + 1]);
    }
    SQLRETURN r = SQLExecute(statement);
    SQLFreeStmt(statement, SQL_CLOSE);
    if (SQL_SUCCEEDED(r))
        return true;
    odbc_diagnose(SQL_HANDLE_STMT, statement, state, reason, capacity);
    return false;
}

static bool commit(void)
{
    if (!SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, connection, SQL_COMMIT)))
        return false;
    if (after_commit != NULL)
        after_commit();
    return true;
}

// After a refusal of the batch: each row alone, in a transaction of its own.
static int rows_one_by_one(const record_row *rows, int count, int *outcome, char *refusal, size_t refusal_capacity,
                           char *reason, size_t capacity)
{
    bool refused = false;
    for (int i = 0; i < count; i++) {
        if (outcome[i] == ROW_ALREADY)
            continue;
        char state[STATE_CAPACITY], words[STORE_REASON_CAPACITY];
        const record_row *one = &rows[i];
        if (insert_rows(&one, 1, state, words, sizeof words)) {
            if (!commit())
                return failed(SQL_HANDLE_DBC, connection, reason, capacity);
            outcome[i] = ROW_SENT;
            continue;
        }
        SQLEndTran(SQL_HANDLE_DBC, connection, SQL_ROLLBACK);
        if (!data_refusal(state)) {
            snprintf(reason, capacity, "%s", words);
            store_disconnect();
            return odbc_missing_table(state) ? STORE_NO_TABLE : STORE_UNREACHABLE;
        }
        if (odbc_state_is(state, "23505") || odbc_state_is(state, "23000")) {
            outcome[i] = ROW_ALREADY;
            continue;
        }
        outcome[i] = ROW_REFUSED;
        if (!refused)
            snprintf(refusal, refusal_capacity, "%s", words);
        refused = true;
    }
    return STORE_OK;
}

int store_rows(const record_row *rows, int count, int *outcome, char *refusal, size_t refusal_capacity, char *reason,
               size_t capacity)
{
    static char sql[SQL_CAPACITY];
    if (connection == SQL_NULL_HDBC) {
        snprintf(reason, capacity, "not connected");
        return STORE_UNREACHABLE;
    }
    for (int i = 0; i < count; i++)
        outcome[i] = ROW_SENT;
    // Those there already (a resend after a crash) are not inserted again.
    SQLHSTMT query = SQL_NULL_HSTMT;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, connection, &query)))
        return failed(SQL_HANDLE_DBC, connection, reason, capacity);
    existing_query(rows, count, sql, sizeof sql);
    if (!SQL_SUCCEEDED(run(query, sql))) {
        int status = failed(SQL_HANDLE_STMT, query, reason, capacity);
        SQLFreeHandle(SQL_HANDLE_STMT, query);
        return status;
    }
    SQLCHAR id[RECORD_ID_CAPACITY + 8];
    SQLLEN id_length = 0;
    SQLBindCol(query, 1, SQL_C_CHAR, id, sizeof id, &id_length);
    SQLRETURN fetched;
    while (SQL_SUCCEEDED(fetched = SQLFetch(query))) {
        for (int i = 0; i < count; i++)
            if (strncmp(rows[i].record_id, (const char *)id, RECORD_ID_HEX) == 0)
                outcome[i] = ROW_ALREADY;
    }
    SQLFreeHandle(SQL_HANDLE_STMT, query);
    SQLEndTran(SQL_HANDLE_DBC, connection, SQL_COMMIT);
    int status = STORE_OK;
    if (!prepare_insert(false, reason, capacity, &status) || !prepare_insert(true, reason, capacity, &status))
        return status;
    static const record_row *list[MULTI_ROWS];
    int listed = 0;
    for (int i = 0; i <= count; i++) {
        if (i < count && outcome[i] != ROW_ALREADY)
            list[listed++] = &rows[i];
        // MULTI_ROWS at a time, the rest one by one, all in one transaction.
        int go = listed == MULTI_ROWS ? MULTI_ROWS : i == count ? 1 : 0;
        for (int at = 0; go > 0 && at + go <= listed; at += go) {
            char state[STATE_CAPACITY], words[STORE_REASON_CAPACITY];
            if (insert_rows(list + at, go, state, words, sizeof words))
                continue;
            SQLEndTran(SQL_HANDLE_DBC, connection, SQL_ROLLBACK);
            if (data_refusal(state))
                return rows_one_by_one(rows, count, outcome, refusal, refusal_capacity, reason, capacity);
            snprintf(reason, capacity, "%s", words);
            store_disconnect();
            return odbc_missing_table(state) ? STORE_NO_TABLE : STORE_UNREACHABLE;
        }
        if (go > 0)
            listed = 0;
    }
    if (!commit())
        return failed(SQL_HANDLE_DBC, connection, reason, capacity);
    return STORE_OK;
}

// A port's row is its host's, machine's and port's. The UPDATE takes the row of its host and port
// that a database made before machine ids holds ('' there) when the machine has none of its
// own yet, so that an upgraded database does not keep that row beside the new one.
static const char FIXTURE_UPDATE[] =
    "UPDATE fixtures SET port_by_id = ?, usb_serial = ?, state = ?, block = ?, blocks = ?, unit = ?, "
    "last_outcome = ?, changed = ?, machine_id = ?, heard = CURRENT_TIMESTAMP WHERE host = ? AND port = ? AND "
    "(machine_id = ? OR (machine_id = '' AND NOT EXISTS (SELECT 1 FROM fixtures mine WHERE mine.host = fixtures.host "
    "AND mine.port = fixtures.port AND mine.machine_id = ?)))";
static const char FIXTURE_INSERT[] =
    "INSERT INTO fixtures (port_by_id, usb_serial, state, block, blocks, unit, last_outcome, changed, machine_id, "
    "host, port, heard) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP)";
// A table fixtures without the column machine_id, which this user could not add.
static const char FIXTURE_UPDATE_BY_HOST[] =
    "UPDATE fixtures SET port_by_id = ?, usb_serial = ?, state = ?, block = ?, blocks = ?, unit = ?, "
    "last_outcome = ?, changed = ?, heard = CURRENT_TIMESTAMP WHERE host = ? AND port = ?";
static const char FIXTURE_INSERT_BY_HOST[] =
    "INSERT INTO fixtures (port_by_id, usb_serial, state, block, blocks, unit, last_outcome, changed, host, port, "
    "heard) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP)";
enum { FIXTURE_PARAMETERS = 13, FIXTURE_INSERT_PARAMETERS = 11 };

// Binds the row's values in the order the statement takes them (its first `count`; without the
// machine id when `by_host`); "" and -1 are NULL, but for the machine id, which is '' then.
static void bind_fixture(SQLHSTMT statement, const fixture_row *row, bool by_host, int count, char numbers[3][16],
                         SQLLEN *lengths)
{
    const int32_t whole[3] = {row->block, row->blocks, row->unit};
    for (int i = 0; i < 3; i++)
        snprintf(numbers[i], 16, "%ld", (long)whole[i]);
    const char *values[FIXTURE_PARAMETERS] = {row->port_by_id,   row->usb_serial, row->state,      numbers[0],
                                              numbers[1],        numbers[2],      row->last_outcome, row->changed,
                                              row->machine_id,   row->host,       row->port,       row->machine_id,
                                              row->machine_id};
    SQLUSMALLINT n = 1;
    for (int i = 0; i < FIXTURE_PARAMETERS && n <= count; i++) {
        bool machine = values[i] == row->machine_id;
        if (machine && by_host)
            continue;
        bool number = i >= 3 && i <= 5;
        bool null = number ? whole[i - 3] < 0 : values[i][0] == '\0' && !machine;
        lengths[i] = null ? SQL_NULL_DATA : (SQLLEN)strlen(values[i]);
        SQLBindParameter(statement, n++, SQL_PARAM_INPUT, SQL_C_CHAR, (SQLSMALLINT)(number ? SQL_INTEGER : SQL_VARCHAR),
                         null || values[i][0] == '\0' ? 1 : (SQLULEN)strlen(values[i]) + 1, 0, (SQLPOINTER)values[i],
                         0, &lengths[i]);
    }
}

// One row: its UPDATE, then its INSERT when no row changed. True, or false with the SQLSTATE.
static bool write_fixture(const fixture_row *row, char state[STATE_CAPACITY], char *reason, size_t capacity)
{
    SQLHSTMT statement = SQL_NULL_HSTMT;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, connection, &statement))) {
        odbc_diagnose(SQL_HANDLE_DBC, connection, state, reason, capacity);
        return false;
    }
    bool by_host = schema_column_missing("fixtures", "machine_id");
    char numbers[3][16];
    SQLLEN lengths[FIXTURE_PARAMETERS];
    bind_fixture(statement, row, by_host, FIXTURE_PARAMETERS, numbers, lengths);
    SQLLEN changed = 0;
    // An UPDATE that changed no row is SQL_NO_DATA in ODBC 3.
    SQLRETURN r = run(statement, by_host ? FIXTURE_UPDATE_BY_HOST : FIXTURE_UPDATE);
    bool done = r == SQL_NO_DATA || (SQL_SUCCEEDED(r) && SQL_SUCCEEDED(SQLRowCount(statement, &changed)));
    if (done && changed == 0) {
        SQLFreeStmt(statement, SQL_CLOSE);
        SQLFreeStmt(statement, SQL_RESET_PARAMS);
        bind_fixture(statement, row, by_host, FIXTURE_INSERT_PARAMETERS - (by_host ? 1 : 0), numbers, lengths);
        done = SQL_SUCCEEDED(run(statement, by_host ? FIXTURE_INSERT_BY_HOST : FIXTURE_INSERT));
    }
    if (!done)
        odbc_diagnose(SQL_HANDLE_STMT, statement, state, reason, capacity);
    SQLFreeHandle(SQL_HANDLE_STMT, statement);
    return done;
}

int store_fixtures(const fixture_row *const *rows, int count, int *outcome, char *refusal, size_t refusal_capacity,
                   char *reason, size_t capacity)
{
    if (connection == SQL_NULL_HDBC) {
        snprintf(reason, capacity, "not connected");
        return STORE_UNREACHABLE;
    }
    char state[STATE_CAPACITY], words[STORE_REASON_CAPACITY];
    for (int i = 0; i < count; i++)
        outcome[i] = ROW_SENT;
    bool all = true;
    for (int i = 0; i < count && all; i++)
        all = write_fixture(rows[i], state, words, sizeof words);
    if (all) {
        if (SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, connection, SQL_COMMIT)))
            return STORE_OK;
        return failed(SQL_HANDLE_DBC, connection, reason, capacity);
    }
    SQLEndTran(SQL_HANDLE_DBC, connection, SQL_ROLLBACK);
    if (odbc_missing_table(state)) {
        snprintf(reason, capacity, "%s", words);
        return STORE_NO_TABLE;
    }
    if (!data_refusal(state)) {
        snprintf(reason, capacity, "%s", words);
        store_disconnect();
        return STORE_UNREACHABLE;
    }
    // A value refused (a port's name the database cannot hold): each row alone.
    bool refused = false;
    for (int i = 0; i < count; i++) {
        if (write_fixture(rows[i], state, words, sizeof words)) {
            if (!SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, connection, SQL_COMMIT)))
                return failed(SQL_HANDLE_DBC, connection, reason, capacity);
            continue;
        }
        SQLEndTran(SQL_HANDLE_DBC, connection, SQL_ROLLBACK);
        if (!data_refusal(state)) {
            snprintf(reason, capacity, "%s", words);
            if (odbc_missing_table(state))
                return STORE_NO_TABLE;
            store_disconnect();
            return STORE_UNREACHABLE;
        }
        outcome[i] = ROW_REFUSED;
        if (!refused)
            snprintf(refusal, refusal_capacity, "%s", words);
        refused = true;
    }
    return STORE_OK;
}
