#include "odbc_store.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "record_file.h"

#include "odbc_common.h"
#include "schema_upgrade.h"
#include "watchdog.h"

enum { SQL_CAPACITY = 65536 };

static SQLHDBC connection = SQL_NULL_HDBC;
enum { MULTI_ROWS = 70, PARAMETERS = RECORD_COLUMN_COUNT + 2 }; // 70 rows of 29: within SQL Server's 2100
static_assert(MULTI_ROWS * PARAMETERS <= 2100, "a statement's markers within SQL Server's 2100");
// After a refusal, rows go in FEW_ROWS at a time, and one by one only where a few were refused:
// with one record in 100 refused, a fifth of the statements and commits of a row each.
enum { FEW_ROWS = 8, INSERT_SIZES = 3 };
enum { TRANSACTION_TRIES = 5 }; // a transaction the database gave up for another's sake, tried again
static const int INSERT_ROWS[INSERT_SIZES] = {1, FEW_ROWS, MULTI_ROWS};
// The INSERT of each of those counts of rows at once (a round trip each, not a row each).
static SQLHSTMT insert_statements[INSERT_SIZES] = {SQL_NULL_HSTMT, SQL_NULL_HSTMT, SQL_NULL_HSTMT};
static void (*after_commit)(void) = NULL;
static void (*wait_begins)(long limit_ms) = NULL;
static char last_state[STATE_CAPACITY];
static bool last_connected = false;

void store_after_commit(void (*hook)(void))
{
    after_commit = hook;
}

void store_on_wait(void (*arm)(long limit_ms))
{
    wait_begins = arm;
}

void store_wait_begins(long limit_ms)
{
    if (wait_begins != NULL)
        wait_begins(limit_ms);
}

const char *store_last_state(void)
{
    return last_state;
}

bool store_last_was_connected(void)
{
    return last_connected;
}

const char *store_failure_words(int status)
{
    const char *state = last_state;
    if (!last_connected)
        return "cannot connect";
    if (status == STORE_UNREACHABLE)
        return "the connection to the database broke";
    if (odbc_state_is(state, "42501"))
        return "connected, but the database does not let this user write the table units";
    if (odbc_state_is(state, "25006"))
        return "connected, but the database is read-only: it takes no rows";
    if (odbc_state_is(state, "57014"))
        return "connected, but the database cancelled the statement at its time limit (statement_timeout)";
    if (odbc_state_is(state, "42703") || odbc_state_is(state, "42804"))
        return "connected, but the table units does not fit the records (a column missing or of another type)";
    if (odbc_state_is(state, "53"))
        return "connected, but the database is out of room";
    return "connected, but the database refuses every record";
}

// A refusal of a row's data, whatever the table: a duplicate key (PostgreSQL 23505, SQL Server
// 23000), a value a column refuses (class 22), another constraint (23), a trigger's own refusal
// (P0001 raise_exception; 09, 27), a view's check option (44).
static bool data_refusal(const char *state)
{
    return odbc_state_is(state, "22") || odbc_state_is(state, "23") || odbc_state_is(state, "P0001") ||
           odbc_state_is(state, "09") || odbc_state_is(state, "27") || odbc_state_is(state, "44");
}

// A failure that says nothing of the rows, to be tried again later: the connection lost (08),
// a transaction given up for another's sake (40: a deadlock), the driver's own time-out (HYT),
// the server shutting down (57P), no reason at all.
static bool passing_failure(const char *state)
{
    return state[0] == '\0' || odbc_state_is(state, "08") || odbc_state_is(state, "40") ||
           odbc_state_is(state, "HYT") || odbc_state_is(state, "57P");
}

void store_disconnect(void)
{
    for (int k = 0; k < INSERT_SIZES; k++) {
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
    store_wait_begins(DATABASE_ANSWER_MS);
    int status = odbc_open(connection_string, false, &connection, reason, capacity);
    if (status != STORE_OK) {
        last_state[0] = '\0';
        last_connected = false;
        return status;
    }
    SQLSetConnectAttr(connection, SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_OFF, 0);
    status = upgrade_schema(connection, reason, capacity);
    store_wait_begins(DATABASE_ANSWER_MS);
    if (status != STORE_OK)
        store_disconnect();
    return status;
}

// What a statement that stopped the batch with `state` means: the table missing, the
// connection gone (unreachable for now), or a refusal of every row; the connection is dropped,
// to be made again.
static int stopped(const char *state, const char *words, char *reason, size_t capacity)
{
    snprintf(last_state, sizeof last_state, "%s", state);
    last_connected = true;
    snprintf(reason, capacity, "%s", words);
    store_disconnect();
    return odbc_missing_table(state) ? STORE_NO_TABLE : passing_failure(state) ? STORE_UNREACHABLE : STORE_REFUSED;
}

static int failed(SQLSMALLINT type, SQLHANDLE handle, char *reason, size_t capacity)
{
    char state[STATE_CAPACITY], words[STORE_REASON_CAPACITY];
    odbc_diagnose(type, handle, state, words, sizeof words);
    return stopped(state, words, reason, capacity);
}

// The query for the rows' ids already in the table. The ids are hex digits (record_line.h
// checks them, or derives them), so they go into the text as they are.
static void existing_query(const record_row *rows, int count, char *sql, size_t capacity)
{
    size_t used = (size_t)snprintf(sql, capacity, "SELECT record_id, line FROM units WHERE record_id IN (");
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

// Whether the table has every column the records fill, asked once a connection before the
// INSERTs are prepared: a column missing then stops the sender with its name, before any row
// is tried (and the psqlODBC here was seen to lose memory on each statement whose preparing
// failed).
static bool check_columns(char *reason, size_t capacity, int *status)
{
    static char sql[4096];
    size_t used = (size_t)snprintf(sql, sizeof sql, "SELECT ");
    for (int i = 0; i < RECORD_COLUMN_COUNT; i++)
        if (column_stored(i))
            used += (size_t)snprintf(sql + used, sizeof sql - used, "%s, ", RECORD_COLUMNS[i].name);
    snprintf(sql + used, sizeof sql - used, "record_id, line FROM units WHERE 1 = 0");
    SQLHSTMT query = SQL_NULL_HSTMT;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, connection, &query))) {
        *status = failed(SQL_HANDLE_DBC, connection, reason, capacity);
        return false;
    }
    char state[STATE_CAPACITY], words[STORE_REASON_CAPACITY];
    bool done = SQL_SUCCEEDED(run(query, sql));
    if (!done)
        odbc_diagnose(SQL_HANDLE_STMT, query, state, words, sizeof words);
    SQLFreeHandle(SQL_HANDLE_STMT, query);
    SQLEndTran(SQL_HANDLE_DBC, connection, SQL_COMMIT);
    if (!done)
        *status = stopped(state, words, reason, capacity);
    return done;
}

// The INSERT of INSERT_ROWS[size] rows, prepared once a connection.
static bool prepare_insert(int size, char *reason, size_t capacity, int *status)
{
    SQLHSTMT *statement = &insert_statements[size];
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
    for (int r = 0; r < INSERT_ROWS[size]; r++) {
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

// Binds and executes the rows of `list` (1, FEW_ROWS or MULTI_ROWS of them): true, or false with the
// failure's SQLSTATE in `state`.
static bool insert_rows(const record_row *const *list, int count, char state[STATE_CAPACITY], char *reason,
                        size_t capacity)
{
    static SQLLEN lengths[MULTI_ROWS * PARAMETERS];
    SQLHSTMT statement = insert_statements[count == MULTI_ROWS ? 2 : count == FEW_ROWS ? 1 : 0];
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
    // The diagnostics go with the statement's close: read first.
    bool done = SQL_SUCCEEDED(SQLExecute(statement));
    if (!done)
        odbc_diagnose(SQL_HANDLE_STMT, statement, state, reason, capacity);
    SQLFreeStmt(statement, SQL_CLOSE);
    return done;
}

static bool commit(void)
{
    if (!SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, connection, SQL_COMMIT)))
        return false;
    store_wait_begins(DATABASE_ANSWER_MS);
    if (after_commit != NULL)
        after_commit();
    return true;
}

// Commits: true, or false with the failure's SQLSTATE in `state`.
static bool committed(char state[STATE_CAPACITY], char *words, size_t capacity)
{
    if (commit())
        return true;
    odbc_diagnose(SQL_HANDLE_DBC, connection, state, words, capacity);
    return false;
}

// Two benches whose batches count the same hours (the trigger behind unit_hours) take those
// counts' rows in other orders, and the database gives one transaction up for the other's sake
// (a deadlock, 40P01; a serialization failure, 40001). Nothing of it stayed: it is tried again.
static bool given_up(const char *state)
{
    return odbc_state_is(state, "40");
}

// Inserts and commits the rows of `list`, again while the database gives the transaction up:
// true, or false (rolled back) with the failure's SQLSTATE in `state`.
static bool insert_committed(const record_row *const *list, int count, char state[STATE_CAPACITY], char *words,
                             size_t capacity)
{
    for (int tries = 1;; tries++) {
        if (insert_rows(list, count, state, words, capacity) && committed(state, words, capacity))
            return true;
        SQLEndTran(SQL_HANDLE_DBC, connection, SQL_ROLLBACK);
        if (!given_up(state) || tries == TRANSACTION_TRIES)
            return false;
    }
}

// Whether the line kept in the table (`stored`, as the database gives it back: jsonb spaces
// and orders it its own way) holds the row's values.
static bool same_values(const record_row *row, const char *stored, size_t length)
{
    static char arena[2 * RECORD_LINE_CAPACITY];
    record_row other;
    size_t used = 0;
    char why[LINE_REASON_CAPACITY];
    if (parse_record_line(stored, length, &other, arena, sizeof arena, &used, why, sizeof why) != LINE_RECORD)
        return false;
    for (int i = 0; i < RECORD_COLUMN_COUNT; i++) {
        const char *a = row->values[i], *b = other.values[i];
        if (a == NULL || b == NULL) {
            if (a != b)
                return false;
            continue;
        }
        if (strcmp(a, b) == 0)
            continue;
        // A number written another way (1e3, 1000.0): the same number is the same value.
        int kind = RECORD_COLUMNS[i].kind;
        if ((kind != COLUMN_INTEGER && kind != COLUMN_REAL) || strtod(a, NULL) != strtod(b, NULL))
            return false;
    }
    return true;
}

// Marks the rows whose record_id the table holds: ROW_ALREADY, or ROW_CONFLICT when the line
// there holds other values. False with the status when the query failed.
static bool find_existing(const record_row *rows, int count, int *outcome, char (*refusals)[STORE_REASON_CAPACITY],
                          char *reason, size_t capacity, int *status)
{
    static char sql[SQL_CAPACITY];
    static char stored[2 * RECORD_LINE_CAPACITY];
    SQLHSTMT query = SQL_NULL_HSTMT;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, connection, &query))) {
        *status = failed(SQL_HANDLE_DBC, connection, reason, capacity);
        return false;
    }
    existing_query(rows, count, sql, sizeof sql);
    if (!SQL_SUCCEEDED(run(query, sql))) {
        char state[STATE_CAPACITY], words[STORE_REASON_CAPACITY];
        odbc_diagnose(SQL_HANDLE_STMT, query, state, words, sizeof words);
        SQLFreeHandle(SQL_HANDLE_STMT, query);
        *status = stopped(state, words, reason, capacity);
        return false;
    }
    SQLCHAR id[RECORD_ID_CAPACITY + 8];
    SQLLEN id_length = 0;
    SQLBindCol(query, 1, SQL_C_CHAR, id, sizeof id, &id_length);
    while (SQL_SUCCEEDED(SQLFetch(query))) {
        SQLLEN length = 0;
        SQLRETURN got = SQLGetData(query, 2, SQL_C_CHAR, stored, sizeof stored, &length);
        // A line too long to compare whole is taken as the same record.
        bool whole = got == SQL_SUCCESS && length >= 0 && (size_t)length < sizeof stored;
        for (int i = 0; i < count; i++) {
            if (strncmp(rows[i].record_id, (const char *)id, RECORD_ID_HEX) != 0)
                continue;
            if (!whole || same_values(&rows[i], stored, (size_t)length)) {
                outcome[i] = ROW_ALREADY;
                continue;
            }
            outcome[i] = ROW_CONFLICT;
            snprintf(refusals[i], STORE_REASON_CAPACITY,
                     "conflicts with the record already in the database: the same record_id, other values");
        }
    }
    SQLFreeHandle(SQL_HANDLE_STMT, query);
    SQLEndTran(SQL_HANDLE_DBC, connection, SQL_COMMIT);
    return true;
}

// After a refusal of the batch: each row alone, in a transaction of its own. Once a row gets
// in, the table takes rows, and every row it refused is refused for its own sake. While none
// has, a refusal is the row's own only when it is of the row's data, and the rows refused do
// not all say the same: a table whose column lacks or mistypes a value refuses every row alike
// (as a permission, a read-only database or a time limit does), and then no row is taken as
// refused: the batch stops at the first, the records wait.
static int rows_one_by_one(const record_row *rows, int count, int *outcome, char (*refusals)[STORE_REASON_CAPACITY],
                           char *reason, size_t capacity)
{
    bool taken = false, alike = true, data = true;
    int first = -1;
    char first_state[STATE_CAPACITY] = "";
    int group_end = 0; // rows before it were tried in a group that was refused: now alone
    for (int i = 0; i < count; i++) {
        if (outcome[i] != ROW_WAITING)
            continue;
        char state[STATE_CAPACITY], words[STORE_REASON_CAPACITY];
        if (i >= group_end) {
            const record_row *group[FEW_ROWS];
            int n = 0, k = i;
            for (; k < count && n < FEW_ROWS; k++)
                if (outcome[k] == ROW_WAITING)
                    group[n++] = &rows[k];
            if (n == FEW_ROWS && insert_committed(group, n, state, words, sizeof words)) {
                for (int g = 0; g < n; g++)
                    outcome[group[g] - rows] = ROW_SENT;
                taken = true;
                i = k - 1;
                continue;
            }
            group_end = k;
        }
        const record_row *one = &rows[i];
        if (insert_committed(&one, 1, state, words, sizeof words)) {
            outcome[i] = ROW_SENT;
            taken = true;
            continue;
        }
        if (odbc_state_is(state, "23505") || odbc_state_is(state, "23000")) {
            // In meanwhile (another sender), or earlier in this batch: the same record, or not.
            int status = STORE_OK;
            if (!find_existing(one, 1, &outcome[i], &refusals[i], reason, capacity, &status))
                return status;
            if (outcome[i] == ROW_WAITING) // gone again: tried with the next batch
                return stopped(state, words, reason, capacity);
            continue;
        }
        if (odbc_missing_table(state) || passing_failure(state)) {
            for (int k = first >= 0 && !taken ? first : i; k < count; k++)
                outcome[k] = ROW_WAITING;
            return stopped(state, words, reason, capacity);
        }
        outcome[i] = ROW_REFUSED;
        snprintf(refusals[i], STORE_REASON_CAPACITY, "%s", words);
        if (taken)
            continue;
        if (first < 0) {
            first = i;
            snprintf(first_state, sizeof first_state, "%s", state);
        } else {
            alike = alike && strcmp(refusals[first], words) == 0;
        }
        data = data && data_refusal(state);
    }
    if (first < 0 || taken)
        return STORE_OK;
    int refused = 0;
    for (int k = first; k < count; k++)
        refused += outcome[k] == ROW_REFUSED;
    if (data && (refused == 1 || !alike))
        return STORE_OK;
    for (int k = first; k < count; k++)
        outcome[k] = ROW_WAITING;
    char words[STORE_REASON_CAPACITY];
    snprintf(words, sizeof words, "%s", refusals[first]);
    return stopped(first_state, words, reason, capacity);
}

// Inserts the rows still waiting, MULTI_ROWS at a time and the rest one by one, all in one
// transaction left open: true, or false with the failure's SQLSTATE in `state`.
static bool insert_waiting(const record_row *rows, int count, const int *outcome, char state[STATE_CAPACITY],
                           char *words, size_t capacity)
{
    static const record_row *list[MULTI_ROWS];
    int listed = 0;
    for (int i = 0; i <= count; i++) {
        if (i < count && outcome[i] == ROW_WAITING)
            list[listed++] = &rows[i];
        int go = listed == MULTI_ROWS ? MULTI_ROWS : i == count ? 1 : 0;
        for (int at = 0; go > 0 && at + go <= listed; at += go)
            if (!insert_rows(list + at, go, state, words, capacity))
                return false;
        if (go > 0)
            listed = 0;
    }
    return true;
}

int store_rows(const record_row *rows, int count, int *outcome, char (*refusals)[STORE_REASON_CAPACITY], char *reason,
               size_t capacity)
{
    last_state[0] = '\0';
    for (int i = 0; i < count; i++) {
        outcome[i] = ROW_WAITING;
        refusals[i][0] = '\0';
    }
    if (connection == SQL_NULL_HDBC) {
        snprintf(reason, capacity, "not connected");
        return STORE_UNREACHABLE;
    }
    // Those there already (a resend after a crash) are not inserted again.
    int status = STORE_OK;
    if (!find_existing(rows, count, outcome, refusals, reason, capacity, &status))
        return status;
    bool prepared = insert_statements[0] != SQL_NULL_HSTMT;
    if (!prepared && !check_columns(reason, capacity, &status))
        return status;
    for (int size = 0; size < INSERT_SIZES; size++)
        if (!prepare_insert(size, reason, capacity, &status))
            return status;
    char state[STATE_CAPACITY] = "", words[STORE_REASON_CAPACITY] = "";
    for (int tries = 1;; tries++) {
        if (insert_waiting(rows, count, outcome, state, words, sizeof words) && committed(state, words, sizeof words))
            break;
        SQLEndTran(SQL_HANDLE_DBC, connection, SQL_ROLLBACK);
        if (given_up(state) && tries < TRANSACTION_TRIES)
            continue;
        if (odbc_missing_table(state) || passing_failure(state))
            return stopped(state, words, reason, capacity);
        return rows_one_by_one(rows, count, outcome, refusals, reason, capacity);
    }
    for (int i = 0; i < count; i++)
        if (outcome[i] == ROW_WAITING)
            outcome[i] = ROW_SENT;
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
    if (!data_refusal(state))
        return stopped(state, words, reason, capacity);
    // A value refused (a port's name the database cannot hold): each row alone.
    bool refused = false;
    for (int i = 0; i < count; i++) {
        if (write_fixture(rows[i], state, words, sizeof words)) {
            if (!SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, connection, SQL_COMMIT)))
                return failed(SQL_HANDLE_DBC, connection, reason, capacity);
            continue;
        }
        SQLEndTran(SQL_HANDLE_DBC, connection, SQL_ROLLBACK);
        if (odbc_missing_table(state)) {
            snprintf(reason, capacity, "%s", words);
            return STORE_NO_TABLE;
        }
        if (!data_refusal(state))
            return stopped(state, words, reason, capacity);
        outcome[i] = ROW_REFUSED;
        if (!refused)
            snprintf(refusal, refusal_capacity, "%s", words);
        refused = true;
    }
    return STORE_OK;
}
