/*
 * Keeps the latest fixture row of each port and writes the rows the table needs. take_run_input
 * cuts the sender's input into lines across calls; each line goes through parse_fixture_line to
 * take_row. take_row marks a port whose state changed to be written at once, and one whose block
 * alone moved to be written later. fixtures_due picks those marked rows and any row left unwritten
 * for FIXTURE_REFRESH_MS; write_due_fixtures sends them with store_fixtures, and fixtures_written
 * clears their marks. All of this lives in file statics shared by these calls, which
 * forget_fixtures returns to empty.
 */
#include "fixture_rows.h"

#include <stdio.h>
#include <string.h>

#include "odbc_store.h"
#include "schema_path.h"

// written_ms of 0 means never written, as fixtures_written never stores 0.
struct kept_fixture {
    uint64_t written_ms;
    fixture_row row;
    bool state_changed; // written at once
    bool block_moved;   // written once FIXTURE_BLOCK_MS has passed since the last write
    bool refused;       // the database refused this state: not tried again until it changes
};

// Entries stay at the place they were first given until forget_fixtures, because `due` holds those
// places.
static kept_fixture kept[FIXTURE_PORTS];
static int kept_count;
// Holds the part of a line that is still waiting for its '\n' across calls.
static char pending[FIXTURE_LINE_CAPACITY];
static size_t pending_length;
static bool pending_too_long; // the line being read is longer than any fixture's: dropped whole
static bool said_refused_line;
static bool said_missing_table;
// Indexed like `kept`, so each port's refusal is said once a run.
static bool said_refused_row[FIXTURE_PORTS];

void forget_fixtures(void)
{
    memset(kept, 0, sizeof kept);
    kept_count = 0;
    pending_length = 0;
    pending_too_long = false;
    said_refused_line = false;
    said_missing_table = false;
    memset(said_refused_row, 0, sizeof said_refused_row);
}

static void take_row(const fixture_row *row)
{
    // A port is known by host, machine id and port together: the same port name on another machine
    // is another entry.
    int at = 0;
    while (at < kept_count && (strcmp(kept[at].row.host, row->host) != 0 ||
                               strcmp(kept[at].row.machine_id, row->machine_id) != 0 ||
                               strcmp(kept[at].row.port, row->port) != 0))
        at++;
    if (at == kept_count) {
        // A port past FIXTURE_PORTS is dropped without a word.
        if (kept_count == FIXTURE_PORTS)
            return;
        kept_count++;
        memset(&kept[at], 0, sizeof kept[at]);
        kept[at].state_changed = true;
    } else if (fixture_state_differs(&kept[at].row, row)) {
        kept[at].state_changed = true;
    } else if (kept[at].row.block != row->block) {
        kept[at].block_moved = true;
    }
    // A refused row is tried again only once something in it has changed; the refresh alone does
    // not retry it.
    if (kept[at].state_changed || kept[at].block_moved)
        kept[at].refused = false;
    kept[at].row = *row;
}

static bool take_line(const char *line, size_t length)
{
    static fixture_row row;
    char why[FIXTURE_REASON_CAPACITY];
    int kind = parse_fixture_line(line, length, &row, why, sizeof why);
    if (kind == FIXTURE_LINE_ROW)
        take_row(&row);
    if (kind == FIXTURE_LINE_REFUSED && !said_refused_line) {
        said_refused_line = true;
        fprintf(stderr, "database: a fixture's state from the command is not one (%s): dropped\n", why);
    }
    return kind == FIXTURE_LINE_END;
}

bool take_run_input(const char *bytes, size_t length)
{
    bool ended = false;
    for (size_t i = 0; i < length; i++) {
        if (bytes[i] != '\n') {
            // One byte stays free, so a line reaching FIXTURE_LINE_CAPACITY - 1 bytes is marked
            // too long and dropped whole at its '\n'.
            if (pending_length + 1 < sizeof pending)
                pending[pending_length++] = bytes[i];
            else
                pending_too_long = true;
            continue;
        }
        if (pending_too_long && !said_refused_line) {
            said_refused_line = true;
            fprintf(stderr, "database: a fixture's state from the command is not one (longer than any): dropped\n");
        } else if (!pending_too_long && pending_length > 0) { // an empty line ends one cut short
            // The result is or-ed in, so an "end" earlier in this piece is not lost to the lines
            // after it.
            ended = take_line(pending, pending_length) || ended;
        }
        pending_length = 0;
        pending_too_long = false;
    }
    return ended;
}

void stop_fixtures(const char *changed)
{
    for (int i = 0; i < kept_count; i++) {
        fixture_row *r = &kept[i].row;
        // A row already stopped with no block keeps its change time; every row is still marked to
        // be written.
        if (strcmp(r->state, "stopped") != 0 || r->block >= 0) {
            snprintf(r->state, sizeof r->state, "stopped");
            snprintf(r->changed, sizeof r->changed, "%s", changed);
            r->block = r->blocks = -1;
        }
        kept[i].state_changed = true;
        kept[i].refused = false;
    }
}

int fixtures_due(uint64_t now_ms, int *due, int capacity)
{
    int count = 0;
    // Rows past `capacity` stay marked and are picked on a later call.
    for (int i = 0; i < kept_count && count < capacity; i++) {
        const kept_fixture *k = &kept[i];
        // For example, a row written at 5000 is stale at 15000; written_ms 0 means never written,
        // so such a row is due at once.
        bool stale = now_ms - k->written_ms >= FIXTURE_REFRESH_MS || k->written_ms == 0;
        // A row written at 5000 whose block moved is not due at 5600 but is due at 6000.
        bool block_due = k->block_moved && now_ms - k->written_ms >= FIXTURE_BLOCK_MS;
        if (k->state_changed || block_due || (stale && !k->refused))
            due[count++] = i;
    }
    return count;
}

const fixture_row *fixture_at(int index)
{
    return &kept[index].row;
}

void fixtures_written(const int *due, int count, uint64_t now_ms)
{
    for (int i = 0; i < count; i++) {
        kept_fixture *k = &kept[due[i]];
        // 0 stands for "never written", so a clock reading 0 is stored as 1.
        k->written_ms = now_ms != 0 ? now_ms : 1;
        k->state_changed = false;
        k->block_moved = false;
    }
}

int write_due_fixtures(const char *connection, uint64_t now_ms, char *reason, size_t capacity)
{
    static int due[FIXTURE_PORTS];
    static const fixture_row *rows[FIXTURE_PORTS];
    static int outcomes[FIXTURE_PORTS];
    int count = fixtures_due(now_ms, due, FIXTURE_PORTS);
    if (count == 0)
        return STORE_OK;
    // The connection is made only when some row is due.
    int status = store_connect(connection, reason, capacity);
    if (status != STORE_OK)
        return status;
    for (int i = 0; i < count; i++)
        rows[i] = fixture_at(due[i]);
    char refusal[STORE_REASON_CAPACITY] = "";
    status = store_fixtures(rows, count, outcomes, refusal, sizeof refusal, reason, capacity);
    if (status == STORE_NO_TABLE) {
        // An older database: the records go on, the rows are tried again at the next refresh.
        if (!said_missing_table) {
            char schema[SCHEMA_PATH_CAPACITY];
            installed_schema_path(schema, sizeof schema);
            fprintf(stderr, "database: the table fixtures is missing (%s): the ports' states are not written; "
                            "create it with\n  psql -d DATABASE -f %s\n", reason, schema);
            said_missing_table = true;
        }
        // The rows are marked written, so a missing table is tried again only after
        // FIXTURE_REFRESH_MS, not on every call.
        fixtures_written(due, count, now_ms);
        return STORE_OK;
    }
    // On any other failure the marks stay, and the same rows are due on the next call.
    if (status != STORE_OK)
        return status;
    for (int i = 0; i < count; i++) {
        if (outcomes[i] != ROW_REFUSED)
            continue;
        // A refused row is left out of refreshes until take_row or stop_fixtures sees it change.
        kept[due[i]].refused = true;
        if (!said_refused_row[due[i]])
            fprintf(stderr, "database: the state of %s refused by the database: %s\n", kept[due[i]].row.port, refusal);
        said_refused_row[due[i]] = true;
    }
    fixtures_written(due, count, now_ms);
    return STORE_OK;
}
