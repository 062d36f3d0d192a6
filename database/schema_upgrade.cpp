#include "schema_upgrade.h"

#include <stdio.h>
#include <string.h>

#include "odbc_store.h"
#include "schema_path.h"
#include "watchdog.h"

// A fixture's key is its host, machine and port: two benches given one host name keep a row
// each. A machine without an identity is '' there, so that its rows still have a key.
const schema_upgrade SCHEMA_UPGRADES[SCHEMA_UPGRADE_COUNT] = {
    {"units", "machine_id", false, {"ALTER TABLE units ADD COLUMN IF NOT EXISTS machine_id text", NULL}},
    {"fixtures",
     "machine_id",
     false,
     {"ALTER TABLE fixtures ADD COLUMN IF NOT EXISTS machine_id text NOT NULL DEFAULT ''",
      "CREATE UNIQUE INDEX IF NOT EXISTS fixtures_bench ON fixtures (host, machine_id, port)",
      "ALTER TABLE fixtures DROP CONSTRAINT IF EXISTS fixtures_pkey", NULL}},
    // A unit found by its own ID, and the units whose identity a bench could not confirm.
    {"units",
     "unit_id",
     false,
     {"ALTER TABLE units ADD COLUMN IF NOT EXISTS unit_id text",
      "CREATE INDEX IF NOT EXISTS units_unit_id ON units (unit_id)", NULL}},
    {"units", "identity", false, {"ALTER TABLE units ADD COLUMN IF NOT EXISTS identity text", NULL}},
    // Each unit's own serial, written into its flash by the bench, found by it.
    {"units",
     "unit_serial",
     false,
     {"ALTER TABLE units ADD COLUMN IF NOT EXISTS unit_serial text",
      "CREATE INDEX IF NOT EXISTS units_unit_serial ON units (unit_serial)", NULL}},
    {"units", "serial", false, {"ALTER TABLE units ADD COLUMN IF NOT EXISTS serial text", NULL}},
    // The units counted by hour, bench, port and outcome as they arrive, for the dashboard: made and
    // filled under a lock that holds off every writer, so that no unit is counted twice or missed. It
    // needs units.machine_id, added above; the fill fails without it, and so no trigger is made.
    {"unit_hours",
     "units",
     true,
     {"LOCK TABLE units IN SHARE ROW EXCLUSIVE MODE",
      "DO $$ BEGIN IF to_regclass('unit_hours') IS NULL THEN\n"
      "  CREATE TABLE unit_hours (hour timestamp with time zone NOT NULL, host text NOT NULL, machine text NOT NULL,\n"
      "    port text NOT NULL, outcome text NOT NULL, units bigint NOT NULL,\n"
      "    CONSTRAINT unit_hours_key PRIMARY KEY (hour, host, machine, port, outcome));\n"
      "  INSERT INTO unit_hours SELECT date_trunc('hour', time AT TIME ZONE 'UTC') AT TIME ZONE 'UTC', host,\n"
      "    coalesce(machine_id, ''), port, outcome, count(*) FROM units GROUP BY 1, 2, 3, 4, 5;\n"
      "END IF; END $$",
      "CREATE OR REPLACE FUNCTION count_unit_hours() RETURNS trigger LANGUAGE plpgsql\n"
      "  SECURITY DEFINER SET search_path FROM CURRENT AS $$ BEGIN\n"
      "  IF TG_OP = 'TRUNCATE' THEN\n"
      "    TRUNCATE unit_hours;\n"
      "    RETURN NULL;\n"
      "  END IF;\n"
      "  IF TG_OP = 'UPDATE' AND (OLD.time, OLD.host, OLD.machine_id, OLD.port, OLD.outcome)\n"
      "      IS NOT DISTINCT FROM (NEW.time, NEW.host, NEW.machine_id, NEW.port, NEW.outcome) THEN\n"
      "    RETURN NULL;\n"
      "  END IF;\n"
      "  IF TG_OP IN ('UPDATE', 'DELETE') THEN\n"
      "    DELETE FROM unit_hours WHERE hour = date_trunc('hour', OLD.time AT TIME ZONE 'UTC') AT TIME ZONE 'UTC'\n"
      "      AND host = OLD.host AND machine = coalesce(OLD.machine_id, '') AND port = OLD.port\n"
      "      AND outcome = OLD.outcome AND units = 1;\n"
      "    IF NOT FOUND THEN\n"
      "      UPDATE unit_hours SET units = units - 1 WHERE hour = date_trunc('hour', OLD.time AT TIME ZONE 'UTC')\n"
      "        AT TIME ZONE 'UTC' AND host = OLD.host AND machine = coalesce(OLD.machine_id, '') AND port = OLD.port\n"
      "        AND outcome = OLD.outcome;\n"
      "    END IF;\n"
      "  END IF;\n"
      "  IF TG_OP IN ('INSERT', 'UPDATE') THEN\n"
      "    INSERT INTO unit_hours VALUES (date_trunc('hour', NEW.time AT TIME ZONE 'UTC') AT TIME ZONE 'UTC', NEW.host,\n"
      "      coalesce(NEW.machine_id, ''), NEW.port, NEW.outcome, 1)\n"
      "      ON CONFLICT ON CONSTRAINT unit_hours_key DO UPDATE SET units = unit_hours.units + 1;\n"
      "  END IF;\n"
      "  RETURN NULL;\n"
      "END $$",
      "DROP TRIGGER IF EXISTS unit_hours_count ON units",
      "CREATE TRIGGER unit_hours_count AFTER INSERT OR DELETE OR UPDATE"
      " ON units FOR EACH ROW EXECUTE FUNCTION count_unit_hours()",
      "DROP TRIGGER IF EXISTS unit_hours_empty ON units",
      "CREATE TRIGGER unit_hours_empty AFTER TRUNCATE"
      " ON units FOR EACH STATEMENT EXECUTE FUNCTION count_unit_hours()",
      "CREATE INDEX IF NOT EXISTS units_usb_serial_time ON units (usb_serial, time)",
      NULL}},
    // Each serial's history, and the one written twice (two units with one number). It needs
    // units.unit_serial and serial, added above.
    {"serials",
     "written_twice",
     true,
     {"CREATE OR REPLACE VIEW serials AS SELECT unit_serial AS serial, count(*) AS records,"
      " count(DISTINCT unit_id) AS units,\n"
      "  count(*) FILTER (WHERE serial = 'new') AS written_new, count(*) FILTER (WHERE serial = 'kept') AS kept,\n"
      "  count(*) FILTER (WHERE serial = 'spent, unconfirmed') AS spent, min(time) AS first, max(time) AS last,\n"
      "  string_agg(DISTINCT host, ', ' ORDER BY host) AS benches,\n"
      "  count(*) FILTER (WHERE serial IN ('new', 'spent, unconfirmed')) > 1 OR count(DISTINCT unit_id) > 1"
      " AS written_twice\n"
      "  FROM units WHERE unit_serial IS NOT NULL GROUP BY unit_serial",
      NULL}},
    // Serial numbers handed out in leases (--serial-lease): the next of each range, and which bench
    // was given which numbers when.
    {"serial_leases",
     "first_serial",
     true,
     {"CREATE TABLE IF NOT EXISTS serial_ranges (name text PRIMARY KEY, next_serial numeric(20, 0) NOT NULL)",
      "CREATE TABLE IF NOT EXISTS serial_leases (range_name text NOT NULL, first_serial numeric(20, 0) NOT NULL,"
      " last_serial numeric(20, 0) NOT NULL, host text NOT NULL, machine text NOT NULL,"
      " taken timestamp with time zone NOT NULL DEFAULT CURRENT_TIMESTAMP)",
      "CREATE INDEX IF NOT EXISTS serial_leases_first ON serial_leases (first_serial)", NULL}},
};

static bool missing[SCHEMA_UPGRADE_COUNT];
static bool said_refused[SCHEMA_UPGRADE_COUNT];

enum { SQL_TEXT = 256, PROBED_PRESENT = 0, PROBED_MISSING = 1, PROBED_BROKEN = 2 };

// A column a table lacks: PostgreSQL 42703, SQL Server 42S22.
static bool missing_column(const char *state)
{
    return odbc_state_is(state, "42703") || odbc_state_is(state, "42S22");
}

// A table that is not there: PostgreSQL 42P01, SQL Server 42S02.
static bool missing_table(const char *state)
{
    return odbc_state_is(state, "42P01") || odbc_state_is(state, "42S02");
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
    if (missing_column(state) || (u->makes_table && missing_table(state)))
        return PROBED_MISSING;
    return broken(state) ? PROBED_BROKEN : PROBED_PRESENT;
}

int upgrade_schema(SQLHDBC connection, char *reason, size_t capacity)
{
    for (int i = 0; i < SCHEMA_UPGRADE_COUNT; i++) {
        const schema_upgrade *u = &SCHEMA_UPGRADES[i];
        missing[i] = false;
        store_wait_begins(DATABASE_ANSWER_MS);
        int probed = probe(connection, u, reason, capacity);
        if (probed == PROBED_BROKEN)
            return STORE_UNREACHABLE;
        if (probed == PROBED_PRESENT)
            continue;
        char state[STATE_CAPACITY] = "", words[STORE_REASON_CAPACITY] = "";
        bool done = true;
        store_wait_begins(DATABASE_UPGRADE_MS);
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
                strcmp(u->table, "fixtures") == 0 ? "the ports' states are written" : "the records go in";
            if (u->makes_table)
                fprintf(stderr,
                        "database: the table %s could not be made (%s): %s without it; its owner makes it with\n"
                        "  psql -d DATABASE -f %s\n",
                        u->table, words, going_on, schema);
            else
                fprintf(stderr,
                        "database: the table %s has no column %s, and it could not be added (%s): %s without it; "
                        "its owner adds it with\n  psql -d DATABASE -f %s\n",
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
