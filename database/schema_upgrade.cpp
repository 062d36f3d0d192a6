#include "schema_upgrade.h"

#include <stdio.h>
#include <string.h>

#include "odbc_store.h"
#include "schema_path.h"

// A fixture's key is its host, machine and port: two benches given one host name keep a row
// each. A machine without an identity is '' there, so that its rows still have a key.
const schema_upgrade SCHEMA_UPGRADES[SCHEMA_UPGRADE_COUNT] = {
    {"units", "machine_id", {"ALTER TABLE units ADD COLUMN IF NOT EXISTS machine_id text", NULL}},
    {"fixtures",
     "machine_id",
     {"ALTER TABLE fixtures ADD COLUMN IF NOT EXISTS machine_id text NOT NULL DEFAULT ''",
      "CREATE UNIQUE INDEX IF NOT EXISTS fixtures_bench ON fixtures (host, machine_id, port)",
      "ALTER TABLE fixtures DROP CONSTRAINT IF EXISTS fixtures_pkey", NULL}},
    // A unit found by its own ID, and the units whose identity a bench could not confirm.
    {"units",
     "unit_id",
     {"ALTER TABLE units ADD COLUMN IF NOT EXISTS unit_id text",
      "CREATE INDEX IF NOT EXISTS units_unit_id ON units (unit_id)", NULL}},
    {"units", "identity", {"ALTER TABLE units ADD COLUMN IF NOT EXISTS identity text", NULL}},
};

static bool missing[SCHEMA_UPGRADE_COUNT];
static bool said_refused[SCHEMA_UPGRADE_COUNT];

enum { SQL_TEXT = 256, PROBED_PRESENT = 0, PROBED_MISSING = 1, PROBED_BROKEN = 2 };

// A column a table lacks: PostgreSQL 42703, SQL Server 42S22.
static bool missing_column(const char *state)
{
    return odbc_state_is(state, "42703") || odbc_state_is(state, "42S22");
}

static bool run(SQLHDBC connection, const char *sql, char state[STATE_CAPACITY], char *reason, size_t capacity)
{
    SQLHSTMT statement = SQL_NULL_HSTMT;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, connection, &statement))) {
        odbc_diagnose(SQL_HANDLE_DBC, connection, state, reason, capacity);
        return false;
    }
    SQLRETURN r = SQLExecDirect(statement, (SQLCHAR *)sql, SQL_NTS);
    bool done = SQL_SUCCEEDED(r) || r == SQL_NO_DATA;
    if (!done)
        odbc_diagnose(SQL_HANDLE_STMT, statement, state, reason, capacity);
    SQLFreeHandle(SQL_HANDLE_STMT, statement);
    return done;
}

// A connection that broke (class 08), or a failure the driver gave no state for.
static bool broken(const char *state)
{
    return odbc_state_is(state, "08") || state[0] == '\0';
}

// Whether the table has the column: a query of no rows names it. Any other refusal (a missing
// table) is no missing column: the writes say that themselves.
static int probe(SQLHDBC connection, const schema_upgrade *u, char *reason, size_t capacity)
{
    char sql[SQL_TEXT], state[STATE_CAPACITY] = "";
    snprintf(sql, sizeof sql, "SELECT %s FROM %s WHERE 1 = 0", u->column, u->table);
    bool present = run(connection, sql, state, reason, capacity);
    SQLEndTran(SQL_HANDLE_DBC, connection, present ? SQL_COMMIT : SQL_ROLLBACK);
    if (present)
        return PROBED_PRESENT;
    return missing_column(state) ? PROBED_MISSING : broken(state) ? PROBED_BROKEN : PROBED_PRESENT;
}

int upgrade_schema(SQLHDBC connection, char *reason, size_t capacity)
{
    for (int i = 0; i < SCHEMA_UPGRADE_COUNT; i++) {
        const schema_upgrade *u = &SCHEMA_UPGRADES[i];
        missing[i] = false;
        int probed = probe(connection, u, reason, capacity);
        if (probed == PROBED_BROKEN)
            return STORE_UNREACHABLE;
        if (probed == PROBED_PRESENT)
            continue;
        char state[STATE_CAPACITY] = "", words[STORE_REASON_CAPACITY] = "";
        bool done = true;
        for (int k = 0; done && u->statements[k] != NULL; k++)
            done = run(connection, u->statements[k], state, words, sizeof words);
        if (done && !SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, connection, SQL_COMMIT))) {
            odbc_diagnose(SQL_HANDLE_DBC, connection, state, words, sizeof words);
            done = false;
        }
        if (done)
            continue;
        SQLEndTran(SQL_HANDLE_DBC, connection, SQL_ROLLBACK);
        if (broken(state)) {
            snprintf(reason, capacity, "%s", words);
            return STORE_UNREACHABLE;
        }
        missing[i] = true;
        if (!said_refused[i]) {
            said_refused[i] = true;
            char schema[SCHEMA_PATH_CAPACITY];
            installed_schema_path(schema, sizeof schema);
            const char *going_on =
                strcmp(u->table, "units") == 0 ? "the records go in" : "the ports' states are written";
            fprintf(stderr,
                    "database: the table %s has no column %s, and it could not be added (%s): %s without it; its "
                    "owner adds it with\n  psql -d DATABASE -f %s\n",
                    u->table, u->column, words, going_on, schema);
        }
    }
    return STORE_OK;
}

bool schema_column_missing(const char *table, const char *column)
{
    for (int i = 0; i < SCHEMA_UPGRADE_COUNT; i++)
        if (missing[i] && strcmp(SCHEMA_UPGRADES[i].table, table) == 0 &&
            strcmp(SCHEMA_UPGRADES[i].column, column) == 0)
            return true;
    return false;
}
