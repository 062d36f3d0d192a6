#include "sender.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fixture_rows.h"
#include "sender_clock.h"
#include "odbc_store.h"
#include "record_file.h"
#include "record_line.h"
#include "refused_lines.h"
#include "schema_path.h"
#include "sent_mark.h"

enum {
    BATCH_ROWS = 500,
    READ_CAPACITY = 1 << 20,     // a batch's lines; a record line is far shorter (records/record_file.h)
    ARENA_CAPACITY = 1 << 20,    // their values, decoded
    POLL_MS = 100,               // how often a run's new records are looked for
    FIRST_PAUSE_MS = 1000,
    LONGEST_PAUSE_MS = 60000,
    EXIT_SENT_ALL = 0,
    EXIT_NOT_SENT = 7
};
// Beside odbc_store.h's: a refused record that could not be kept beside the file (a full disk);
// it and the records after it wait.
enum { STORE_NOT_KEPT = 100 };

// Where a sender is in its record file.
struct send_state {
    const char *path;
    const char *connection;
    int64_t offset;     // the first byte not yet handled
    long line;          // the line number there
    long sent, already, not_records;
    long refused, conflicts; // by the database, kept in FILE.refused
    mark_key key;            // what the file holds before `offset`: checked before each pass
    int64_t named_to;   // the lines that are not records before this offset are named already:
                        // a pass tried again after the database refused does not name them again
    bool report_torn;   // --send-records: a torn last line is named as not a record
    bool torn;
};

static char chunk[READ_CAPACITY];
static char arena[ARENA_CAPACITY];
static record_row rows[BATCH_ROWS];
static int outcomes[BATCH_ROWS];
static char refusals[BATCH_ROWS][STORE_REASON_CAPACITY];
// Where each batched row's line ends in the file, for the mark.
static int64_t row_ends[BATCH_ROWS];

static void say_not_record(const send_state *s, long line, const char *why)
{
    fprintf(stderr, "database: %s line %ld: not a record (%s): not sent\n", s->path, line, why);
}

// A line that is not a record, named once however often its batch is tried again; it ends at
// `end`.
static void name_not_record(send_state *s, long line, int64_t end, const char *why)
{
    if (end <= s->named_to)
        return;
    say_not_record(s, line, why);
    s->not_records++;
    s->named_to = end;
}

// Where the line that goes on past `from` ends (the offset after its line end), or -1 when it
// has none before `size` yet. Reads into `chunk`.
static int64_t line_end_after(const char *path, int64_t from, int64_t size)
{
    char reason[RECORD_REASON_CAPACITY];
    while (from < size) {
        size_t want = size - from < (int64_t)sizeof chunk ? (size_t)(size - from) : sizeof chunk;
        long n = read_record_bytes(path, from, chunk, want, reason, sizeof reason);
        if (n <= 0)
            return -1;
        const char *stop = (const char *)memchr(chunk, '\n', (size_t)n);
        if (stop != NULL)
            return from + (stop + 1 - chunk);
        from += n;
    }
    return -1;
}

// The lines between `from` and `to` (whole lines: each ends in a line end).
static long count_lines(const char *path, int64_t from, int64_t to)
{
    long lines = 0;
    char reason[RECORD_REASON_CAPACITY];
    while (from < to) {
        size_t want = to - from < (int64_t)sizeof chunk ? (size_t)(to - from) : sizeof chunk;
        long n = read_record_bytes(path, from, chunk, want, reason, sizeof reason);
        if (n <= 0)
            break;
        for (long i = 0; i < n; i++)
            lines += chunk[i] == '\n';
        from += n;
    }
    return lines;
}

static const char *plural(long n, const char *one, const char *many)
{
    return n == 1 ? one : many;
}

// s->offset moved to `offset` (line `line`), and what the file holds before it noted.
static void move_to(send_state *s, int64_t offset, long line)
{
    s->offset = offset;
    s->line = line;
    if (!mark_key_at(s->path, offset, &s->key))
        memset(&s->key, 0, sizeof s->key);
}

// A row the database refused, or whose record_id it holds with other values: kept in
// FILE.refused (on the disk before the mark moves past it) and named once. False when it
// could not be kept: the mark then stays before it.
static bool keep_refused(send_state *s, int i, char *reason, size_t capacity)
{
    if (keep_refused_row(s->path, &rows[i], refusals[i], reason, capacity) != 0)
        return false;
    if (outcomes[i] == ROW_CONFLICT) {
        s->conflicts++;
        fprintf(stderr, "database: %s line %ld: record %s conflicts with the record already in the database; kept in "
                "%s.refused\n", s->path, rows[i].line_number, rows[i].record_id, s->path);
    } else {
        s->refused++;
        fprintf(stderr, "database: %s line %ld: refused by the database: %s; kept in %s.refused\n", s->path,
                rows[i].line_number, refusals[i], s->path);
    }
    return true;
}

// Sends the batch, then marks it sent as far as its rows were handled (sent, in already, or
// refused and kept). STORE_OK, or why not.
static int send_batch(send_state *s, int count, int64_t end, long end_line, char *reason, size_t capacity)
{
    int status = STORE_OK;
    if (count > 0)
        status = store_rows(rows, count, outcomes, refusals, reason, capacity);
    for (int i = 0; i < count; i++) {
        bool handled = outcomes[i] == ROW_SENT || outcomes[i] == ROW_ALREADY;
        if (outcomes[i] == ROW_REFUSED || outcomes[i] == ROW_CONFLICT) {
            handled = keep_refused(s, i, reason, capacity);
            if (!handled)
                status = STORE_NOT_KEPT;
        }
        if (!handled) { // this row and those after it wait
            end = row_ends[i] - (int64_t)rows[i].line_length - 1;
            end_line = rows[i].line_number;
            break;
        }
        s->sent += outcomes[i] == ROW_SENT;
        s->already += outcomes[i] == ROW_ALREADY;
    }
    char mark_reason[RECORD_REASON_CAPACITY];
    if (end > s->offset && write_sent_mark(s->path, end, mark_reason, sizeof mark_reason) != 0)
        fprintf(stderr, "database: %s\n", mark_reason); // the next run sends these again: harmless
    if (end > s->offset)
        move_to(s, end, end_line);
    return status;
}

// One pass: every whole line from s->offset to the file's size now, batch by batch. STORE_OK,
// or why it stopped (s->offset is then after the last batch committed).
static int send_pass(send_state *s, char *reason, size_t capacity)
{
    int64_t size = record_file_size(s->path, reason, capacity);
    if (size < 0)
        return STORE_UNREACHABLE;
    // The file copied and cut, or replaced, since: from its start again, the ids already in
    // the table passed over.
    mark_key now;
    if (s->offset > 0 && (s->offset > size || !mark_key_at(s->path, s->offset, &now) || !same_mark_key(&now, &s->key))) {
        move_to(s, 0, 1);
        s->named_to = 0;
    }
    s->torn = false;
    // Connected before the records come, so that the first unit's row is not late by a connect.
    int status = store_connect(s->connection, reason, capacity);
    if (status != STORE_OK)
        return status;
    while (s->offset < size) {
        size_t want = size - s->offset < (int64_t)sizeof chunk ? (size_t)(size - s->offset) : sizeof chunk;
        long n = read_record_bytes(s->path, s->offset, chunk, want, reason, capacity);
        if (n <= 0)
            return STORE_UNREACHABLE;
        int count = 0;
        size_t used = 0;
        long line = s->line;
        long at = 0;
        int64_t end = s->offset;
        while (at < n && count < BATCH_ROWS) {
            const char *start = chunk + at;
            const char *stop = (const char *)memchr(start, '\n', (size_t)(n - at));
            if (stop == NULL) {
                // A line longer than any record (and than the buffer) is passed over whole,
                // once it has its line end; the batch is empty, so the buffer is free to use.
                int64_t past = at == 0 && n == (long)sizeof chunk ? line_end_after(s->path, s->offset + n, size) : -1;
                if (past > 0) {
                    name_not_record(s, line, past, "a line longer than 1 MiB");
                    end = past;
                    line++;
                }
                break;
            }
            size_t length = (size_t)(stop - start);
            if (length > 0) {
                char why[LINE_REASON_CAPACITY];
                int r = parse_record_line(start, length, &rows[count], arena, sizeof arena, &used, why, sizeof why);
                if (r == LINE_NO_ROOM)
                    break;
                if (r == LINE_RECORD) {
                    rows[count].line_number = line;
                    row_ends[count] = s->offset + (stop + 1 - chunk);
                    count++;
                } else {
                    name_not_record(s, line, s->offset + (stop + 1 - chunk), why);
                }
            }
            at = (long)(stop + 1 - chunk);
            end = s->offset + at;
            line++;
        }
        if (end == s->offset && count == 0) { // only the torn tail left
            s->torn = true;
            break;
        }
        status = send_batch(s, count, end, line, reason, capacity);
        if (status != STORE_OK)
            return status;
    }
    if (s->torn && s->report_torn) {
        say_not_record(s, s->line, "a torn last line, without its line end");
        s->not_records++;
    }
    return STORE_OK;
}

// What to tell the operator when the table is missing: the one command that makes it.
static void say_missing_table(const char *reason)
{
    char schema[SCHEMA_PATH_CAPACITY];
    installed_schema_path(schema, sizeof schema);
    fprintf(stderr, "database: the table units is missing (%s): create it with\n  psql -d DATABASE -f %s\n", reason,
            schema);
}

// What stopped the sender, in the words of what happened: "cannot connect" only when no
// connection was made; a connection the database took but whose statements it refuses says
// what refused them, with the database's words and SQLSTATE in `reason`.
static void say_stopped(int status, const char *reason, bool live, const char *path, long waiting)
{
    if (status == STORE_NO_TABLE) {
        say_missing_table(reason);
        return;
    }
    fprintf(stderr, "database: %s: %s",
            status == STORE_NOT_KEPT ? "cannot keep a refused record" : store_failure_words(status), reason);
    if (live)
        fprintf(stderr, "; %ld %s in %s", waiting, plural(waiting, "record waits", "records wait"), path);
    fprintf(stderr, "\n");
}

// After the counts: where the refused records are and how to send them again.
static void say_kept(const send_state *s)
{
    long kept = s->refused + s->conflicts;
    if (kept > 0)
        fprintf(stderr,
                "database: %ld %s of %s kept in %s.refused, why in %s.refused.why; once the table is mended: "
                "firmware-update --send-records %s.refused --database ...\n",
                kept, plural(kept, "record", "records"), s->path, s->path, s->path, s->path);
}

int send_record_file(const char *path, const char *connection)
{
    static send_state s;
    memset(&s, 0, sizeof s);
    s.path = path;
    s.connection = connection;
    s.line = 1;
    s.report_torn = true;
    char reason[STORE_REASON_CAPACITY];
    int status = send_pass(&s, reason, sizeof reason);
    if (status != STORE_OK)
        say_stopped(status, reason, false, path, 0);
    long waiting = status == STORE_OK ? 0 : count_lines(path, s.offset, record_file_size(path, reason, sizeof reason));
    printf("%s: %ld sent, %ld already in the database, %ld %s", path, s.sent, s.already, s.not_records,
           plural(s.not_records, "not a record", "not records"));
    if (s.refused > 0)
        printf(", %ld refused by the database", s.refused);
    if (s.conflicts > 0)
        printf(", %ld in conflict with the database", s.conflicts);
    if (waiting > 0)
        printf(", %ld %s", waiting, plural(waiting, "line not sent", "lines not sent"));
    printf("\n");
    fflush(stdout);
    say_kept(&s);
    store_disconnect();
    bool all = status == STORE_OK && s.not_records == 0 && s.refused == 0 && s.conflicts == 0;
    return all ? EXIT_SENT_ALL : EXIT_NOT_SENT;
}

// The whole lines after s->offset: the records that wait.
static long waiting_records(const send_state *s)
{
    char reason[RECORD_REASON_CAPACITY];
    int64_t size = record_file_size(s->path, reason, sizeof reason);
    return size > s->offset ? count_lines(s->path, s->offset, size) : 0;
}

// Test hook (FIRMWARE_UPDATE_TEST_DIE_AFTER_COMMIT): the sender dies as if killed between a
// commit and its mark.
static void die_after_commit(void)
{
    fflush(stderr);
    _Exit(137);
}

static bool starts_down;

void sender_starts_down(bool down)
{
    starts_down = down;
}

int follow_record_file(const char *path, const char *connection, bool (*ended)(uint32_t wait_ms))
{
    if (getenv("FIRMWARE_UPDATE_TEST_DIE_AFTER_COMMIT") != NULL)
        store_after_commit(die_after_commit);
    static send_state s;
    memset(&s, 0, sizeof s);
    s.path = path;
    s.connection = connection;
    char reason[STORE_REASON_CAPACITY] = "";
    int64_t mark = read_sent_mark(path);
    move_to(&s, mark, 1 + count_lines(path, 0, mark));
    uint32_t pause_ms = FIRST_PAUSE_MS;
    bool down = starts_down;
    bool broke = false; // a connection lost once is made again before it is announced
    bool end = false;
    forget_fixtures();
    for (;;) {
        // The ports' states first: small, and what the line's page shows now.
        if (end) {
            char now[FIXTURE_TIME_CAPACITY];
            sender_utc_text(now, sizeof now);
            stop_fixtures(now);
        }
        int status = write_due_fixtures(connection, sender_clock_ms(), reason, sizeof reason);
        if (status == STORE_OK)
            status = send_pass(&s, reason, sizeof reason);
        if (status == STORE_OK)
            broke = false;
        if (status == STORE_OK && down) {
            fprintf(stderr, "database: connected again; every %srecord of %s is in the database\n",
                    s.refused + s.conflicts > 0 ? "other " : "", path);
            down = false;
            pause_ms = FIRST_PAUSE_MS;
        } else if (status == STORE_UNREACHABLE && !down && !broke && store_last_was_connected()) {
            broke = true;
        } else if (status != STORE_OK && !down) {
            down = true;
            say_stopped(status, reason, true, path, waiting_records(&s));
        } else if (status != STORE_OK) {
            pause_ms = pause_ms * 2 > (uint32_t)LONGEST_PAUSE_MS ? (uint32_t)LONGEST_PAUSE_MS : pause_ms * 2;
        }
        if (end)
            break;
        end = ended(down ? pause_ms : (uint32_t)POLL_MS);
    }
    store_disconnect();
    long waiting = waiting_records(&s);
    say_kept(&s);
    if (waiting > 0) {
        fprintf(stderr,
                "database: %ld %s in %s (the database was not reachable: %s); the next run sends "
                "them, or: firmware-update --send-records %s --database ...\n",
                waiting, plural(waiting, "record waits", "records wait"), path, reason, path);
        return 1;
    }
    if (s.refused + s.conflicts > 0) {
        fprintf(stderr, "database: every other record of %s is in the database\n", path);
        return 1;
    }
    fprintf(stderr, "database: every record of %s is in the database\n", path);
    return 0;
}
