#include "api.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <thread>
#include <time.h>

#include "connection_string.h"
#include "json_text.h"
#include "odbc_read.h"
#include "parameters.h"

enum {
    // 1000 rows of a search at 4 KiB each, or some 12,000 fixtures. Twelve of them are kept (the
    // runners' and the snapshots'), and every byte is scanned by the leak checker at exit.
    ANSWER_CAPACITY = 4 * 1024 * 1024,
    SQL_TEXT_CAPACITY = 2048,
    STAMP_CAPACITY = 32,
    BACKOFF_FIRST_MS = 250,
    BACKOFF_MAX_MS = 4000, // a restarted server is found again within a few seconds
    UNITS_DEFAULT = 100,
    FAILURES_DEFAULT = 50,
    ROWS_MAX = 1000,
    HOURS_DEFAULT = 24,
    HOURS_MAX = 168,
    SERIALS_TWICE_HOURS = 24, // a serial written twice is said while a bench wrote it this lately
    SERIALS_TWICE_SHOWN = 50,
    NAME_SHOWN_MAX = 40,
    STATUS_OK = 200,
    STATUS_BAD_REQUEST = 400,
    STATUS_NOT_FOUND = 404,
    STATUS_TOO_LARGE = 500,
    STATUS_UNAVAILABLE = 503,
    RUNNERS_MAX = 8,         // database connections at once, stuck ones included
    FIXTURES_EVERY_MS = 1000,
    SUMMARIES_EVERY_MS = 5000, // yield and failures change slowly and cost more
    STALE_AFTER_MS = 3000
};

// A time column as the API gives it: UTC, milliseconds, Z.
#define UTC_TEXT(column) "to_char(" column " AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')"

static const char PROGRAM[] = "firmware-update-dashboard";
// No answer waits on the database longer than this (--answer-deadline).
static int answer_deadline_ms = 1500;

// The database's state, shared by the threads that query it, under state_lock. Locks and
// conditions are never destroyed: a thread stuck in the driver may outlive main.
static std::mutex &state_lock = *new std::mutex;
static const char *connection_string = "";
static bool down = false;
static char down_since[STAMP_CAPACITY];
static int64_t next_try_ms = 0;
static int backoff_ms = 0;
static char stuck_since[STAMP_CAPACITY]; // "" while the database answers in time

// An answer as it is built: each thread that builds one points `out` at its own.
struct answer_buffer {
    char text[ANSWER_CAPACITY];
    size_t used;
    bool full;
};
static thread_local answer_buffer *out = NULL;

static int64_t monotonic_ms(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

static void utc_stamp(char out[STAMP_CAPACITY])
{
    time_t now = time(NULL);
    struct tm utc;
    gmtime_r(&now, &utc);
    strftime(out, STAMP_CAPACITY, "%Y-%m-%dT%H:%M:%SZ", &utc);
}

// "Today" starts at this host's local midnight, given to the database in UTC.
static void local_midnight(char out[STAMP_CAPACITY])
{
    time_t now = time(NULL);
    struct tm local;
    localtime_r(&now, &local);
    local.tm_hour = local.tm_min = local.tm_sec = 0;
    local.tm_isdst = -1;
    time_t midnight = mktime(&local);
    struct tm utc;
    gmtime_r(&midnight, &utc);
    strftime(out, STAMP_CAPACITY, "%Y-%m-%d %H:%M:%S+00", &utc);
}

static void put(const char *format, ...)
{
    if (out->full)
        return;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(out->text + out->used, sizeof out->text - out->used, format, args);
    va_end(args);
    if (n < 0 || (size_t)n >= sizeof out->text - out->used)
        out->full = true;
    else
        out->used += (size_t)n;
}

static void put_string(const char *text)
{
    if (text == NULL)
        put("null");
    else if (!out->full && !append_json_string(out->text, sizeof out->text, &out->used, text))
        out->full = true;
}

// A JSON number as the database wrote it, or null (for NULL, and for NaN or Infinity, which
// JSON has no words for).
static void put_number(const char *text)
{
    bool number = text != NULL && text[0] != '\0';
    for (const char *c = text; number && *c != '\0'; c++)
        number = strchr("0123456789.-+eE", *c) != NULL;
    if (number)
        put("%s", text);
    else
        put("null");
}

// A yield in percent to one decimal, null when there were no units.
static void put_yield(const char *units, const char *verified)
{
    long u = units != NULL ? strtol(units, NULL, 10) : 0;
    long v = verified != NULL ? strtol(verified, NULL, 10) : 0;
    if (u <= 0)
        put("null");
    else
        put("%.1f", 100.0 * (double)v / (double)u);
}

// One JSON member a column of a row: its name, where the row holds it, and how it is written.
enum { FIELD_TEXT = 0, FIELD_NUMBER = 1 };
struct json_field {
    const char *name;
    int column;
    int kind;
};

// The members `fields` name, from the row's values, separated by ", ".
static void put_fields(const char *const *v, const json_field *fields, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        put("%s\"%s\": ", i > 0 ? ", " : "", fields[i].name);
        if (fields[i].kind == FIELD_NUMBER)
            put_number(v[fields[i].column]);
        else
            put_string(v[fields[i].column]);
    }
}

// {"error": ...} in a buffer of its own: a refused request is answered on the server's thread.
static void answer_error(int status, const char *error, api_deliver deliver, void *context)
{
    char body[4096];
    size_t used = (size_t)snprintf(body, sizeof body, "{\"error\": ");
    if (!append_json_string(body, sizeof body, &used, error) || used + 2 > sizeof body)
        used = (size_t)snprintf(body, sizeof body, "{\"error\": \"refused\"");
    body[used++] = '}';
    deliver(context, status, body, used);
}

// One line on standard error, with the password (should a driver's words hold it) taken out.
static void say(const char *format, ...)
{
    char line[STORE_REASON_CAPACITY + 128];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    hide_passwords(connection_string, line, sizeof line);
    fprintf(stderr, "%s: %s\n", PROGRAM, line);
    fflush(stderr);
}

static void mark_down(const char *reason)
{
    std::lock_guard<std::mutex> hold(state_lock);
    if (!down) {
        down = true;
        utc_stamp(down_since);
        say("database unreachable since %s: %s", down_since, reason);
    }
    backoff_ms = backoff_ms == 0 ? BACKOFF_FIRST_MS : backoff_ms * 2 > BACKOFF_MAX_MS ? BACKOFF_MAX_MS : backoff_ms * 2;
    next_try_ms = monotonic_ms() + backoff_ms;
}

// Connected, or connected again once the back-off allows; false while the database is down.
static bool database_ready(void)
{
    if (read_connected())
        return true;
    {
        std::lock_guard<std::mutex> hold(state_lock);
        if (down && monotonic_ms() < next_try_ms)
            return false;
    }
    char reason[STORE_REASON_CAPACITY];
    if (read_connect(connection_string, reason, sizeof reason) != STORE_OK) {
        mark_down(reason);
        return false;
    }
    std::lock_guard<std::mutex> hold(state_lock);
    if (down)
        say("database reachable again (unreachable since %s)", down_since);
    else
        say("database connected");
    down = false;
    backoff_ms = 0;
    return true;
}


// ---- parameters

// The values of the parameters named in known[0..count), empty ones left out (absent); false
// with `reason` for an unknown parameter or one given twice.
static bool collect(const api_parameter *parameters, int count, const char *const *known, int known_count,
                    const api_parameter **found, char *reason, size_t capacity)
{
    for (int k = 0; k < known_count; k++)
        found[k] = NULL;
    for (int i = 0; i < count; i++) {
        int k = 0;
        while (k < known_count && strcmp(parameters[i].name, known[k]) != 0)
            k++;
        if (k == known_count) {
            size_t used = 0;
            char name[NAME_SHOWN_MAX * 8];
            char cut[NAME_SHOWN_MAX + 1];
            snprintf(cut, sizeof cut, "%s", parameters[i].name);
            append_json_string(name, sizeof name, &used, cut);
            int n = snprintf(reason, capacity, "unknown parameter %s (this API takes:", name);
            for (int j = 0; j < known_count && n > 0 && (size_t)n < capacity; j++)
                n += snprintf(reason + n, capacity - (size_t)n, " %s", known[j]);
            if (known_count == 0 && n > 0 && (size_t)n < capacity)
                n += snprintf(reason + n, capacity - (size_t)n, " none");
            if (n > 0 && (size_t)n < capacity)
                snprintf(reason + n, capacity - (size_t)n, ")");
            return false;
        }
        if (found[k] != NULL) {
            snprintf(reason, capacity, "%s is given twice", known[k]);
            return false;
        }
        found[k] = &parameters[i];
    }
    for (int k = 0; k < known_count; k++)
        if (found[k] != NULL && found[k]->length == 0)
            found[k] = NULL;
    return true;
}

// ---- the queries: each builds its answer, and returns STORE_OK or what went wrong

struct query {
    int (*build)(const void *arguments, char *reason, size_t capacity);
    const void *arguments;
};

static thread_local char now_text[STAMP_CAPACITY + 8];

static bool each_now(void *context, const read_row *row)
{
    (void)context;
    snprintf(now_text, sizeof now_text, "%s", row->count > 0 && row->values[0] != NULL ? row->values[0] : "");
    return false;
}

// The outcomes that count as a good unit: an update verified, and a unit a QA station's check
// found holding the image.
#define GOOD_OUTCOME "outcome IN ('verified', 'holds the image')"

// Today's units by host, machine and port (the parameter: local midnight), counted from every
// unit since, in a database without the hourly counts.
#define TODAY_FROM_UNITS(UNIT_MACHINE)                                                                                 \
    "SELECT host, " UNIT_MACHINE " AS machine_id, port, count(*) AS units,"                                            \
    "  count(*) FILTER (WHERE " GOOD_OUTCOME ") AS verified"                                                       \
    "  FROM units WHERE time >= CAST(? AS timestamp with time zone) GROUP BY 1, 2, 3"
// The same from the hourly counts of the whole UTC hours since midnight, and the units themselves
// only for the part of an hour before the first (a zone whose midnight is no whole UTC hour).
#define TODAY_FROM_HOURS                                                                                               \
    "SELECT host, machine_id, port, sum(units) AS units, sum(verified) AS verified FROM"                               \
    "  (SELECT CAST(? AS timestamp with time zone) AS since) s, LATERAL"                                               \
    "  (SELECT date_trunc('hour', (since AT TIME ZONE 'UTC') + interval '1 hour' - interval '1 microsecond')"          \
    "   AT TIME ZONE 'UTC' AS whole) w, LATERAL"                                                                       \
    "  (SELECT host, machine AS machine_id, port, units,"                                                              \
    "   CASE WHEN " GOOD_OUTCOME " THEN units ELSE 0 END AS verified"                                              \
    "   FROM unit_hours WHERE hour >= whole"                                                                           \
    "   UNION ALL SELECT host, coalesce(machine_id, ''), port, 1, CASE WHEN " GOOD_OUTCOME " THEN 1 ELSE 0 END"    \
    "   FROM units WHERE time >= since AND time < whole) c GROUP BY 1, 2, 3"
// The benches (the hosts and machines with a port in fixtures or a unit today; their port NULL)
// and, after each, its fixtures, in byte order of host, machine and port. A bench's name is its
// host's, and when two machines share the host name, each with the start of its machine id
// after it. MACHINE: the column machine_id of `fixtures f`, or '' in a database not yet upgraded
// to it.
#define FIXTURES_SQL(TODAY, FIXTURE_MACHINE)                                                                           \
    "SELECT * FROM ("                                                                                                  \
    " WITH today AS (" TODAY "),"                                                                                      \
    " benches AS (SELECT host, machine_id, sum(units) AS units, sum(verified) AS verified FROM"                        \
    "  (SELECT host, machine_id, units, verified FROM today"                                                           \
    "   UNION ALL SELECT host, " FIXTURE_MACHINE ", 0, 0 FROM fixtures f) b GROUP BY host, machine_id)"                \
    " SELECT host, machine_id, CASE WHEN count(*) OVER (PARTITION BY host) = 1 THEN host"                              \
    "  WHEN machine_id = '' THEN host || ' (no machine id)' ELSE host || ' (' || left(machine_id, 8) || ')' END,"      \
    "  CAST(NULL AS text) AS port, CAST(NULL AS text) AS port_by_id,"                                                  \
    "  CAST(NULL AS text) AS usb_serial, CAST(NULL AS text) AS state, CAST(NULL AS integer) AS block,"                 \
    "  CAST(NULL AS integer) AS blocks, CAST(NULL AS integer) AS unit, CAST(NULL AS text) AS last_outcome,"            \
    "  CAST(NULL AS text) AS changed, CAST(NULL AS text) AS heard, 0 AS not_heard, units, verified FROM benches"       \
    " UNION ALL"                                                                                                       \
    " SELECT f.host, " FIXTURE_MACHINE ", NULL, f.port, f.port_by_id, f.usb_serial, f.state, f.block, f.blocks,"       \
    "  f.unit, f.last_outcome, " UTC_TEXT("f.changed") ", " UTC_TEXT("f.heard") ","                                    \
    "  CASE WHEN f.heard < CURRENT_TIMESTAMP - interval '30 seconds' THEN 1 ELSE 0 END,"                               \
    "  coalesce(t.units, 0), coalesce(t.verified, 0)"                                                                  \
    " FROM fixtures f LEFT JOIN today t ON t.host = f.host AND t.machine_id = " FIXTURE_MACHINE " AND t.port = f.port" \
    ") rows ORDER BY host COLLATE \"C\", machine_id COLLATE \"C\", port IS NOT NULL, port COLLATE \"C\""
static const char FIXTURES_FROM_HOURS_SQL[] = FIXTURES_SQL(TODAY_FROM_HOURS, "f.machine_id");
static const char FIXTURES_BY_MACHINE_SQL[] =
    FIXTURES_SQL(TODAY_FROM_UNITS("coalesce(machine_id, '')"), "f.machine_id");
static const char FIXTURES_BY_HOST_SQL[] = FIXTURES_SQL(TODAY_FROM_UNITS("''"), "''");

// Whether the tables have their machine ids yet, the hourly counts and the units' own IDs (a
// sender adds them as it connects): asked until they have, for a database is upgraded while the
// dashboard runs. A connection that may not read unit_hours sees no such columns, and counts
// from the units.
static std::atomic<bool> machine_ids(false), unit_hours(false), unit_ids(false);
// The same for the units' serials and the view of each serial's history.
static std::atomic<bool> unit_serials(false), serials_view(false);

static bool each_count(void *context, const read_row *row)
{
    (void)context;
    machine_ids = row->count > 2 && row->values[0] != NULL && strcmp(row->values[0], "2") == 0;
    unit_hours = row->count > 2 && row->values[1] != NULL && strcmp(row->values[1], "1") == 0;
    unit_ids = row->count > 2 && row->values[2] != NULL && strcmp(row->values[2], "2") == 0;
    unit_serials = row->count > 4 && row->values[3] != NULL && strcmp(row->values[3], "2") == 0;
    serials_view = row->count > 4 && row->values[4] != NULL && strcmp(row->values[4], "1") == 0;
    return false;
}

static int ask_schema(char *reason, size_t capacity)
{
    if (machine_ids && unit_hours && unit_ids && unit_serials && serials_view)
        return STORE_OK;
    return read_query("SELECT count(*) FILTER (WHERE column_name = 'machine_id'"
                      " AND table_name IN ('units', 'fixtures')),"
                      " count(*) FILTER (WHERE column_name = 'units' AND table_name = 'unit_hours'),"
                      " count(*) FILTER (WHERE column_name IN ('unit_id', 'identity') AND table_name = 'units'),"
                      " count(*) FILTER (WHERE column_name IN ('unit_serial', 'serial') AND table_name = 'units'),"
                      " count(*) FILTER (WHERE column_name = 'written_twice' AND table_name = 'serials')"
                      " FROM information_schema.columns WHERE table_schema = current_schema()",
                      NULL, 0, each_count, NULL, reason, capacity);
}

struct fixtures_walk {
    bool bench_open;
    bool fixture_listed;
};

static bool each_fixture(void *context, const read_row *row)
{
    fixtures_walk *walk = (fixtures_walk *)context;
    const char *const *v = row->values;
    if (row->count < 16)
        return false;
    // '' is a machine without an id, or a row from before machine ids.
    const char *machine = v[1] != NULL && v[1][0] != '\0' ? v[1] : NULL;
    if (v[3] == NULL) {
        put("%s{\"host\": ", walk->bench_open ? "]}, " : "");
        put_string(v[0]);
        put(", \"machine_id\": ");
        put_string(machine);
        put(", \"name\": ");
        put_string(v[2]);
        put(", \"units_today\": ");
        put_number(v[14]);
        put(", \"verified_today\": ");
        put_number(v[15]);
        put(", \"yield_today\": ");
        put_yield(v[14], v[15]);
        put(", \"fixtures\": [");
        walk->bench_open = true;
        walk->fixture_listed = false;
        return true;
    }
    static const json_field fixture[] = {
        {"port", 3, FIELD_TEXT},         {"port_by_id", 4, FIELD_TEXT}, {"usb_serial", 5, FIELD_TEXT},
        {"state", 6, FIELD_TEXT},        {"block", 7, FIELD_NUMBER},    {"blocks", 8, FIELD_NUMBER},
        {"unit", 9, FIELD_NUMBER},       {"last_outcome", 10, FIELD_TEXT}, {"changed", 11, FIELD_TEXT},
        {"heard", 12, FIELD_TEXT},
    };
    put("%s{", walk->fixture_listed ? ", " : "");
    put_fields(v, fixture, sizeof fixture / sizeof fixture[0]);
    put(", \"not_heard_from\": %s", v[13] != NULL && strcmp(v[13], "1") == 0 ? "true" : "false");
    put(", \"units_today\": ");
    put_number(v[14]);
    put(", \"verified_today\": ");
    put_number(v[15]);
    put(", \"yield_today\": ");
    put_yield(v[14], v[15]);
    put("}");
    walk->fixture_listed = true;
    return true;
}

static int build_fixtures(const void *arguments, char *reason, size_t capacity)
{
    (void)arguments;
    now_text[0] = '\0';
    int status = read_query("SELECT " UTC_TEXT("CURRENT_TIMESTAMP"), NULL, 0, each_now, NULL, reason, capacity);
    if (status != STORE_OK)
        return status;
    status = ask_schema(reason, capacity);
    if (status != STORE_OK)
        return status;
    char midnight[STAMP_CAPACITY];
    local_midnight(midnight);
    const char *parameters[1] = {midnight};
    put("{\"now\": ");
    put_string(now_text);
    put(", \"benches\": [");
    fixtures_walk walk = {false, false};
    const char *sql = !machine_ids ? FIXTURES_BY_HOST_SQL : unit_hours ? FIXTURES_FROM_HOURS_SQL
                                                                       : FIXTURES_BY_MACHINE_SQL;
    status = read_query(sql, parameters, 1, each_fixture, &walk, reason, capacity);
    put("%s]}", walk.bench_open ? "]}" : "");
    return status;
}

struct units_arguments {
    char host[PARAMETER_TEXT_MAX + 1], usb_serial[PARAMETER_TEXT_MAX + 1]; // "": any
    char unit_id[PARAMETER_TEXT_MAX + 1]; // a unit's own ID (--unit-id-at), in hex; "": any
    char unit_serial[PARAMETER_TEXT_MAX + 1]; // the serial a bench wrote into the unit, exactly; "": any
    char since[TIME_PARAMETER_CAPACITY], until[TIME_PARAMETER_CAPACITY];
    long limit;
    bool failures; // /api/failures: the units that did not end well
};

struct rows_walk {
    bool failures;
    bool listed;
};

static bool each_unit(void *context, const read_row *row)
{
    rows_walk *walk = (rows_walk *)context;
    const char *const *v = row->values;
    if (row->count < 18)
        return false;
    // The units' answer and the failures' name the same columns, some of them not, in their own order.
    static const json_field unit[] = {
        {"record_id", 0, FIELD_TEXT},   {"time", 1, FIELD_TEXT},       {"host", 2, FIELD_TEXT},
        {"port", 3, FIELD_TEXT},        {"port_by_id", 4, FIELD_TEXT}, {"usb_serial", 5, FIELD_TEXT},
        {"unit", 6, FIELD_NUMBER},      {"attempts", 7, FIELD_NUMBER}, {"outcome", 8, FIELD_TEXT},
        {"exit_code", 9, FIELD_NUMBER}, {"message", 10, FIELD_TEXT},   {"device_crc", 11, FIELD_TEXT},
        {"image_crc", 12, FIELD_TEXT},  {"seconds", 13, FIELD_NUMBER}, {"unit_id", 14, FIELD_TEXT},
        {"identity", 15, FIELD_TEXT},   {"unit_serial", 16, FIELD_TEXT}, {"serial", 17, FIELD_TEXT},
    };
    static const json_field failure[] = {
        {"time", 1, FIELD_TEXT},        {"host", 2, FIELD_TEXT},       {"port", 3, FIELD_TEXT},
        {"port_by_id", 4, FIELD_TEXT},  {"usb_serial", 5, FIELD_TEXT}, {"unit", 6, FIELD_NUMBER},
        {"outcome", 8, FIELD_TEXT},     {"exit_code", 9, FIELD_NUMBER}, {"message", 10, FIELD_TEXT},
        {"record_id", 0, FIELD_TEXT},
    };
    put("%s{", walk->listed ? ", " : "");
    walk->listed = true;
    if (walk->failures)
        put_fields(v, failure, sizeof failure / sizeof failure[0]);
    else
        put_fields(v, unit, sizeof unit / sizeof unit[0]);
    put("}");
    return true;
}

static int build_units(const void *arguments, char *reason, size_t capacity)
{
    const units_arguments *a = (const units_arguments *)arguments;
    char sql[SQL_TEXT_CAPACITY];
    const char *parameters[READ_PARAMETERS];
    int count = 0;
    char limit[24];
    snprintf(limit, sizeof limit, "%ld", a->limit);
    int status = ask_schema(reason, capacity);
    if (status != STORE_OK)
        return status;
    bool ids = unit_ids, serials = unit_serials;
    // Only fixed text goes into the statement; every value is bound to a marker. A database not
    // yet upgraded to the units' own IDs or serials has none: null, and a search by one finds nothing.
    int n = snprintf(sql, sizeof sql,
                     "SELECT record_id, " UTC_TEXT("time") ", host, port, port_by_id, usb_serial, unit, attempts,"
                     " outcome, exit_code, message, device_crc, image_crc, seconds, %s, %s FROM units WHERE %s",
                     ids ? "unit_id, identity" : "CAST(NULL AS text), CAST(NULL AS text)",
                     serials ? "unit_serial, serial" : "CAST(NULL AS text), CAST(NULL AS text)",
                     a->failures ? "exit_code <> 0" : "TRUE");
    if (a->host[0] != '\0') {
        n += snprintf(sql + n, sizeof sql - (size_t)n, " AND host = ?");
        parameters[count++] = a->host;
    }
    if (a->usb_serial[0] != '\0') {
        n += snprintf(sql + n, sizeof sql - (size_t)n, " AND usb_serial = ?");
        parameters[count++] = a->usb_serial;
    }
    // Records carry the ID in lower case hex; a search may be typed in either.
    if (a->unit_id[0] != '\0') {
        n += snprintf(sql + n, sizeof sql - (size_t)n, "%s", ids ? " AND unit_id = lower(?)" : " AND FALSE");
        if (ids)
            parameters[count++] = a->unit_id;
    }
    if (a->unit_serial[0] != '\0') {
        n += snprintf(sql + n, sizeof sql - (size_t)n, "%s", serials ? " AND unit_serial = ?" : " AND FALSE");
        if (serials)
            parameters[count++] = a->unit_serial;
    }
    if (a->since[0] != '\0') {
        n += snprintf(sql + n, sizeof sql - (size_t)n, " AND time >= CAST(? AS timestamp with time zone)");
        parameters[count++] = a->since;
    }
    if (a->until[0] != '\0') {
        n += snprintf(sql + n, sizeof sql - (size_t)n, " AND time < CAST(? AS timestamp with time zone)");
        parameters[count++] = a->until;
    }
    snprintf(sql + n, sizeof sql - (size_t)n, " ORDER BY time DESC, record_id DESC LIMIT CAST(? AS integer)");
    parameters[count++] = limit;
    put("{\"limit\": %ld, \"%s\": [", a->limit, a->failures ? "failures" : "units");
    rows_walk walk = {a->failures, false};
    status = read_query(sql, parameters, count, each_unit, &walk, reason, capacity);
    put("]}");
    return status;
}

// Rows of the view serials: each serial's records, units and benches, and whether it was written
// twice (two units with one number).
#define SERIAL_COLUMNS                                                                                                 \
    "SELECT s.serial, s.records, s.units, s.written_new, s.kept, s.spent, " UTC_TEXT("s.first") ", "                   \
    UTC_TEXT("s.last") ", s.benches, CASE WHEN s.written_twice THEN 1 ELSE 0 END"
static const char SERIAL_SQL[] = SERIAL_COLUMNS " FROM serials s WHERE s.serial = ?";
// The serials written twice among those a bench wrote lately: each looked up by its own key, so
// that the view groups a few serials' records, not every unit's (OFFSET 0 keeps the planner from
// joining the whole view instead: 56 ms against 530 ms over 200,000 units).
static const char SERIALS_TWICE_SQL[] =
    SERIAL_COLUMNS " FROM (SELECT DISTINCT unit_serial FROM units WHERE unit_serial IS NOT NULL"
    " AND time >= CURRENT_TIMESTAMP - CAST(? AS integer) * interval '1 hour') lately,"
    " LATERAL (SELECT * FROM serials WHERE serial = lately.unit_serial OFFSET 0) s"
    " WHERE s.written_twice ORDER BY s.last DESC, s.serial LIMIT CAST(? AS integer)";

static bool each_serial(void *context, const read_row *row)
{
    bool *listed = (bool *)context;
    if (row->count < 10)
        return false;
    static const json_field serial[] = {
        {"serial", 0, FIELD_TEXT},        {"records", 1, FIELD_NUMBER}, {"units", 2, FIELD_NUMBER},
        {"written_new", 3, FIELD_NUMBER}, {"kept", 4, FIELD_NUMBER},    {"spent", 5, FIELD_NUMBER},
        {"first", 6, FIELD_TEXT},         {"last", 7, FIELD_TEXT},      {"benches", 8, FIELD_TEXT},
    };
    put("%s{", *listed ? ", " : "");
    put_fields(row->values, serial, sizeof serial / sizeof serial[0]);
    put(", \"written_twice\": %s}", row->values[9] != NULL && strcmp(row->values[9], "1") == 0 ? "true" : "false");
    *listed = true;
    return true;
}

// /api/serials: the serial asked for, or without one the serials written twice lately. None in
// a database without the view yet.
static int build_serials(const void *arguments, char *reason, size_t capacity)
{
    const units_arguments *a = (const units_arguments *)arguments;
    int status = ask_schema(reason, capacity);
    if (status != STORE_OK)
        return status;
    char hours[24], limit[24];
    snprintf(hours, sizeof hours, "%d", (int)SERIALS_TWICE_HOURS);
    snprintf(limit, sizeof limit, "%d", (int)SERIALS_TWICE_SHOWN);
    if (a->unit_serial[0] != '\0')
        put("{\"serials\": [");
    else
        put("{\"hours\": %s, \"limit\": %s, \"serials\": [", hours, limit);
    bool listed = false;
    if (serials_view && a->unit_serial[0] != '\0') {
        const char *parameters[1] = {a->unit_serial};
        status = read_query(SERIAL_SQL, parameters, 1, each_serial, &listed, reason, capacity);
    } else if (serials_view) {
        const char *parameters[2] = {hours, limit};
        status = read_query(SERIALS_TWICE_SQL, parameters, 2, each_serial, &listed, reason, capacity);
    }
    put("]}");
    return status;
}

// The first of the hours asked for (the parameter: how many, up to this one), in UTC.
#define YIELD_SINCE                                                                                                    \
    "(date_trunc('hour', CURRENT_TIMESTAMP AT TIME ZONE 'UTC') - (CAST(? AS integer) - 1) * interval '1 hour')"        \
    " AT TIME ZONE 'UTC'"
// Counted by hour first, each hour written out once.
static const char YIELD_SQL[] =
    "SELECT host, to_char(hour, 'YYYY-MM-DD\"T\"HH24:00:00\"Z\"'), units, verified FROM"
    " (SELECT host, date_trunc('hour', time AT TIME ZONE 'UTC') AS hour, count(*) AS units,"
    "  count(*) FILTER (WHERE " GOOD_OUTCOME ") AS verified FROM units"
    "  WHERE time >= " YIELD_SINCE
    "  GROUP BY 1, 2) hours ORDER BY host COLLATE \"C\", hour";
// The same from the hourly counts, where the database keeps them.
static const char YIELD_FROM_HOURS_SQL[] =
    "SELECT host, to_char(hour AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:00:00\"Z\"'), sum(units),"
    " coalesce(sum(units) FILTER (WHERE " GOOD_OUTCOME "), 0) FROM unit_hours"
    " WHERE hour >= " YIELD_SINCE
    " GROUP BY host, hour ORDER BY host COLLATE \"C\", hour";

struct yield_walk {
    char host[READ_VALUE_CAPACITY];
    bool bench_open;
    bool hour_listed;
};

static bool each_hour(void *context, const read_row *row)
{
    yield_walk *walk = (yield_walk *)context;
    const char *const *v = row->values;
    if (row->count < 4 || v[0] == NULL)
        return false;
    if (!walk->bench_open || strcmp(walk->host, v[0]) != 0) {
        put("%s{\"host\": ", walk->bench_open ? "]}, " : "");
        put_string(v[0]);
        put(", \"hours\": [");
        snprintf(walk->host, sizeof walk->host, "%s", v[0]);
        walk->bench_open = true;
        walk->hour_listed = false;
    }
    put("%s{\"hour\": ", walk->hour_listed ? ", " : "");
    put_string(v[1]);
    put(", \"units\": ");
    put_number(v[2]);
    put(", \"verified\": ");
    put_number(v[3]);
    put("}");
    walk->hour_listed = true;
    return true;
}

static int build_yield(const void *arguments, char *reason, size_t capacity)
{
    long hours = *(const long *)arguments;
    char text[24];
    snprintf(text, sizeof text, "%ld", hours);
    const char *parameters[1] = {text};
    int status = ask_schema(reason, capacity);
    if (status != STORE_OK)
        return status;
    put("{\"hours\": %ld, \"benches\": [", hours);
    static thread_local yield_walk walk;
    walk.bench_open = false;
    walk.hour_listed = false;
    status =
        read_query(unit_hours ? YIELD_FROM_HOURS_SQL : YIELD_SQL, parameters, 1, each_hour, &walk, reason, capacity);
    put("%s]}", walk.bench_open ? "]}" : "");
    return status;
}

// Runs a query's build against the database: a connection that broke since the last answer
// (a restarted server) is made again at once and the query run once more.
static void answer_from_database(const query *q, api_deliver deliver, void *context)
{
    char reason[STORE_REASON_CAPACITY];
    for (int attempt = 0; attempt < 2; attempt++) {
        if (!database_ready())
            break;
        out->used = 0;
        out->full = false;
        int status = q->build(q->arguments, reason, sizeof reason);
        if (status == STORE_OK && !out->full) {
            deliver(context, STATUS_OK, out->text, out->used);
            return;
        }
        if (status == STORE_OK) {
            answer_error(STATUS_TOO_LARGE, "the answer is larger than 16 MB: ask for fewer rows (limit)", deliver,
                         context);
            return;
        }
        if (status == STORE_NO_TABLE) {
            say("the database lacks a table: %s", reason);
            answer_error(STATUS_UNAVAILABLE,
                         "the database has no table units or fixtures: create them with psql -d DATABASE -f "
                         "/usr/share/firmware-update/schema.sql",
                         deliver, context);
            return;
        }
        bool was_down;
        {
            std::lock_guard<std::mutex> hold(state_lock);
            was_down = down;
        }
        if (attempt == 1 || was_down)
            mark_down(reason);
    }
    char since[STAMP_CAPACITY];
    {
        std::lock_guard<std::mutex> hold(state_lock);
        snprintf(since, sizeof since, "%s", down_since);
    }
    char error[STAMP_CAPACITY + 64];
    snprintf(error, sizeof error, "database unreachable since %s", since);
    out->used = 0;
    out->full = false;
    put("{\"error\": ");
    put_string(error);
    put(", \"unreachable_since\": ");
    put_string(since);
    put("}");
    deliver(context, STATUS_UNAVAILABLE, out->text, out->used);
}

static const char *const UNITS_KNOWN[] = {"host", "usb_serial", "since", "until", "limit", "unit_id", "unit_serial"};
enum { UNITS_KNOWN_COUNT = sizeof UNITS_KNOWN / sizeof UNITS_KNOWN[0] };
static const char *const FAILURES_KNOWN[] = {"limit"};
static const char *const YIELD_KNOWN[] = {"hours"};
static const char *const SERIALS_KNOWN[] = {"serial"};

// The parameters of /api/units (or /api/failures) read into `a`: false with `reason`.
static bool read_units_parameters(const api_parameter *parameters, int count, bool failures, units_arguments *a,
                                  char *reason, size_t capacity)
{
    const api_parameter *found[UNITS_KNOWN_COUNT];
    memset(a, 0, sizeof *a);
    a->failures = failures;
    a->limit = failures ? FAILURES_DEFAULT : UNITS_DEFAULT;
    if (failures) {
        if (!collect(parameters, count, FAILURES_KNOWN, 1, found, reason, capacity))
            return false;
        return found[0] == NULL || parse_count("limit", found[0]->value, 1, ROWS_MAX, true, &a->limit, reason, capacity);
    }
    if (!collect(parameters, count, UNITS_KNOWN, UNITS_KNOWN_COUNT, found, reason, capacity))
        return false;
    static const int TEXTS[] = {0, 1, 5, 6}; // host, usb_serial, unit_id, unit_serial
    for (size_t t = 0; t < sizeof TEXTS / sizeof TEXTS[0]; t++) {
        int k = TEXTS[t];
        if (found[k] != NULL && !check_text(UNITS_KNOWN[k], found[k]->value, found[k]->length, reason, capacity))
            return false;
    }
    if (found[0] != NULL)
        snprintf(a->host, sizeof a->host, "%s", found[0]->value);
    if (found[1] != NULL)
        snprintf(a->usb_serial, sizeof a->usb_serial, "%s", found[1]->value);
    if (found[5] != NULL)
        snprintf(a->unit_id, sizeof a->unit_id, "%s", found[5]->value);
    if (found[6] != NULL)
        snprintf(a->unit_serial, sizeof a->unit_serial, "%s", found[6]->value);
    if (found[2] != NULL && !parse_time("since", found[2]->value, a->since, reason, capacity))
        return false;
    if (found[3] != NULL && !parse_time("until", found[3]->value, a->until, reason, capacity))
        return false;
    return found[4] == NULL || parse_count("limit", found[4]->value, 1, ROWS_MAX, true, &a->limit, reason, capacity);
}

// ---- runners: each query on a thread of its own with its own connection, under a deadline

// What a runner is asked: a copy, for the asker may have gone when a stuck query returns.
enum { JOB_FIXTURES = 0, JOB_UNITS = 1, JOB_YIELD = 2, JOB_SERIALS = 3 };
struct job {
    int kind;
    units_arguments units; // JOB_SERIALS: the serial asked for in units.unit_serial ("": those written twice)
    long hours;
};

// FREE: no thread; IDLE: a thread waiting, connected; BUSY: running a job; DONE: its answer
// waits for the asker; ABANDONED: the asker gave up, the thread ends once the driver returns.
enum { RUNNER_FREE = 0, RUNNER_IDLE, RUNNER_BUSY, RUNNER_DONE, RUNNER_ABANDONED };
struct runner {
    job asked;
    answer_buffer answer;
    int state;
    int status;
};
static runner runners[RUNNERS_MAX];
// Joined when the program stops, so that each ends as a thread should (the TLS library keeps
// state per thread); a stuck one is detached when it is left behind. Never destroyed.
static std::thread *runner_threads = new std::thread[RUNNERS_MAX];
static std::mutex &runners_lock = *new std::mutex;
static std::condition_variable &runners_changed = *new std::condition_variable;
static std::atomic<bool> stopping(false);
static std::atomic<int> stuck_runners(0);

static void note_answered(void)
{
    std::lock_guard<std::mutex> hold(state_lock);
    if (stuck_since[0] != '\0')
        say("database answering again (not answering since %s)", stuck_since);
    stuck_since[0] = '\0';
}

static void note_stuck(void)
{
    std::lock_guard<std::mutex> hold(state_lock);
    if (stuck_since[0] == '\0') {
        utc_stamp(stuck_since);
        say("database not answering since %s: its queries are left to their threads", stuck_since);
    }
}

static void keep_answer(void *context, int status, const char *body, size_t length)
{
    runner *r = (runner *)context;
    r->status = status;
    if (body != r->answer.text) {
        length = length < sizeof r->answer.text ? length : sizeof r->answer.text;
        memmove(r->answer.text, body, length);
    }
    r->answer.used = length;
}

static void run_jobs(runner *r)
{
    out = &r->answer;
    std::unique_lock<std::mutex> hold(runners_lock);
    while (!stopping) {
        runners_changed.wait(hold, [r] { return stopping || r->state == RUNNER_BUSY; });
        if (stopping)
            break;
        job asked = r->asked;
        hold.unlock();
        query q = {build_fixtures, NULL};
        if (asked.kind == JOB_UNITS)
            q = {build_units, &asked.units};
        else if (asked.kind == JOB_YIELD)
            q = {build_yield, &asked.hours};
        else if (asked.kind == JOB_SERIALS)
            q = {build_serials, &asked.units};
        answer_from_database(&q, keep_answer, r);
        note_answered();
        hold.lock();
        if (r->state == RUNNER_ABANDONED) {
            r->state = RUNNER_FREE;
            stuck_runners--;
            runners_changed.notify_all();
            break;
        }
        r->state = RUNNER_DONE;
        runners_changed.notify_all();
    }
    hold.unlock();
    read_disconnect();
}

enum { RUN_ANSWERED = 0, RUN_BUSY = 1, RUN_LATE = 2 };

// Runs `asked` on an idle runner (or a new one) and hands its answer to `deliver` by
// `deadline_ms`; RUN_LATE leaves the runner, its connection with it, to the stuck query;
// RUN_BUSY: every runner is taken.
static int run_job(const job *asked, int64_t deadline_ms, api_deliver deliver, void *context)
{
    std::unique_lock<std::mutex> hold(runners_lock);
    if (stopping)
        return RUN_BUSY;
    runner *r = NULL;
    for (int i = 0; i < RUNNERS_MAX && r == NULL; i++)
        if (runners[i].state == RUNNER_IDLE)
            r = &runners[i];
    for (int i = 0; i < RUNNERS_MAX && r == NULL; i++)
        if (runners[i].state == RUNNER_FREE) {
            r = &runners[i];
            runner_threads[i] = std::thread(run_jobs, r);
        }
    if (r == NULL)
        return RUN_BUSY;
    r->asked = *asked;
    r->state = RUNNER_BUSY;
    runners_changed.notify_all();
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms - monotonic_ms());
    if (!runners_changed.wait_until(hold, until, [r] { return r->state != RUNNER_BUSY; })) {
        r->state = RUNNER_ABANDONED;
        stuck_runners++;
        if (runner_threads[r - runners].joinable())
            runner_threads[r - runners].detach();
        hold.unlock();
        note_stuck();
        return RUN_LATE;
    }
    deliver(context, r->status, r->answer.text, r->answer.used);
    r->state = RUNNER_IDLE;
    return RUN_ANSWERED;
}

// ---- snapshots: what every page polls, taken by one thread and given to every asker

enum {
    SNAPSHOT_FIXTURES = 0,
    SNAPSHOT_YIELD = 1,
    SNAPSHOT_FAILURES = 2,
    SNAPSHOT_SERIALS = 3,
    SNAPSHOTS = 4,
    PREFIX_ROOM = 256
};
struct snapshot {
    job asked;
    uint64_t started, finished; // attempts: an asker waits for one started after it came
    int64_t due_ms;
    int64_t taken_ms;
    int every_ms;
    int status;
    bool wanted;
    bool taken;
    char taken_at[STAMP_CAPACITY];
    size_t length;
    char text[PREFIX_ROOM + ANSWER_CAPACITY]; // the answer at PREFIX_ROOM, its age written before it
};
static snapshot snapshots[SNAPSHOTS];
static std::mutex &snapshots_lock = *new std::mutex;
static std::condition_variable &snapshots_changed = *new std::condition_variable;
static std::thread *refreshers[SNAPSHOTS];

static void keep_snapshot(void *context, int status, const char *body, size_t length)
{
    snapshot *s = (snapshot *)context;
    std::lock_guard<std::mutex> hold(snapshots_lock);
    s->status = status;
    s->length = length < (size_t)ANSWER_CAPACITY ? length : (size_t)ANSWER_CAPACITY;
    memcpy(s->text + PREFIX_ROOM, body, s->length);
    s->taken = true;
    s->taken_ms = monotonic_ms();
    utc_stamp(s->taken_at);
}

// Keeps one snapshot: taken when it is due or an asker wants it, each on its own thread so that
// a slow summary never holds up the fixtures.
static void refresh(snapshot *s)
{
    std::unique_lock<std::mutex> hold(snapshots_lock);
    while (!stopping) {
        int64_t now = monotonic_ms();
        // While half the runners are stuck the snapshots wait for them rather than leave more
        // connections behind.
        if ((!s->wanted && s->due_ms > now) || stuck_runners >= RUNNERS_MAX / 2) {
            int64_t wait = s->due_ms > now ? s->due_ms - now : (int64_t)FIXTURES_EVERY_MS;
            snapshots_changed.wait_for(hold, std::chrono::milliseconds(wait), [s] {
                return stopping || (s->wanted && stuck_runners < RUNNERS_MAX / 2);
            });
            continue;
        }
        uint64_t attempt = ++s->started;
        s->wanted = false;
        s->due_ms = now + s->every_ms;
        job asked = s->asked;
        hold.unlock();
        run_job(&asked, monotonic_ms() + answer_deadline_ms, keep_snapshot, s);
        hold.lock();
        s->finished = attempt;
        snapshots_changed.notify_all();
    }
}

void api_start(const char *connection, int deadline_ms)
{
    connection_string = connection;
    answer_deadline_ms = deadline_ms;
    // The first connection said on standard error before the server answers.
    job first = {JOB_FIXTURES, {}, 0};
    run_job(&first, monotonic_ms() + answer_deadline_ms, keep_snapshot, &snapshots[SNAPSHOT_FIXTURES]);
    snapshots[SNAPSHOT_FIXTURES].asked = first;
    snapshots[SNAPSHOT_FIXTURES].every_ms = FIXTURES_EVERY_MS;
    snapshots[SNAPSHOT_YIELD].asked = {JOB_YIELD, {}, HOURS_DEFAULT};
    snapshots[SNAPSHOT_YIELD].every_ms = SUMMARIES_EVERY_MS;
    snapshots[SNAPSHOT_FAILURES].asked = {JOB_UNITS, {}, 0};
    snapshots[SNAPSHOT_FAILURES].asked.units.failures = true;
    snapshots[SNAPSHOT_FAILURES].asked.units.limit = FAILURES_DEFAULT;
    snapshots[SNAPSHOT_FAILURES].every_ms = SUMMARIES_EVERY_MS;
    snapshots[SNAPSHOT_SERIALS].asked = {JOB_SERIALS, {}, 0};
    snapshots[SNAPSHOT_SERIALS].every_ms = SUMMARIES_EVERY_MS;
    for (int i = 0; i < SNAPSHOTS; i++)
        refreshers[i] = new std::thread(refresh, &snapshots[i]);
}

void api_stop(void)
{
    stopping = true;
    {
        std::lock_guard<std::mutex> hold(snapshots_lock);
        snapshots_changed.notify_all();
    }
    {
        std::lock_guard<std::mutex> hold(runners_lock);
        runners_changed.notify_all();
    }
    for (std::thread *refresher : refreshers)
        if (refresher != NULL)
            refresher->join();
    // The server has stopped before: no asker is left, and every runner not stuck is idle.
    for (int i = 0; i < RUNNERS_MAX; i++) {
        std::thread ending;
        {
            std::lock_guard<std::mutex> hold(runners_lock);
            if (runner_threads[i].joinable())
                ending = std::move(runner_threads[i]);
        }
        if (ending.joinable())
            ending.join();
    }
}

// A snapshot's answer, taken by the first attempt that starts after the asker came (at most
// answer_deadline_ms later; at once while the database is not answering), with its age and,
// when it is old, since when the database has not answered.
static void answer_snapshot(snapshot *s, api_deliver deliver, void *context)
{
    char stuck[STAMP_CAPACITY];
    {
        std::lock_guard<std::mutex> hold(state_lock);
        snprintf(stuck, sizeof stuck, "%s", stuck_since);
    }
    std::unique_lock<std::mutex> hold(snapshots_lock);
    if (stuck[0] == '\0') {
        uint64_t after = s->started;
        s->wanted = true;
        snapshots_changed.notify_all();
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(answer_deadline_ms);
        snapshots_changed.wait_until(hold, until, [s, after] { return s->finished > after || stopping; });
    }
    int64_t age_ms = s->taken ? monotonic_ms() - s->taken_ms : 0;
    bool stale = stuck[0] != '\0' || age_ms > STALE_AFTER_MS;
    char *answer = s->text + PREFIX_ROOM;
    if (!s->taken || s->length <= 2) {
        hold.unlock();
        char error[STAMP_CAPACITY + 64];
        snprintf(error, sizeof error, "database not answering since %s", stuck[0] != '\0' ? stuck : "it started");
        answer_error(STATUS_UNAVAILABLE, error, deliver, context);
        return;
    }
    if (s->status != STATUS_OK) {
        deliver(context, s->status, answer, s->length); // an error is said as it was, without an age
        return;
    }
    // The age (and staleness) put in front of the answer's own members, in the room left for it.
    const char *since = stuck[0] != '\0' ? stuck : s->taken_at;
    char prefix[PREFIX_ROOM];
    if (stale)
        snprintf(prefix, sizeof prefix,
                 "{\"age_s\": %.1f, \"stale_since\": \"%s\", \"warning\": \"database not answering since %s\", ",
                 (double)age_ms / 1000.0, since, since);
    else
        snprintf(prefix, sizeof prefix, "{\"age_s\": %.1f, \"stale_since\": null, ", (double)age_ms / 1000.0);
    size_t length = strlen(prefix);
    char *start = answer + 1 - length;
    memcpy(start, prefix, length); // NOLINT(bugprone-not-null-terminated-result): the answer goes on behind it
    deliver(context, s->status, start, length + s->length - 1);
}

// A search: on a runner, by the deadline, or 503.
static void answer_search(const job *asked, api_deliver deliver, void *context)
{
    int run = run_job(asked, monotonic_ms() + answer_deadline_ms, deliver, context);
    if (run == RUN_ANSWERED)
        return;
    char error[STAMP_CAPACITY + 96];
    if (run == RUN_BUSY) {
        snprintf(error, sizeof error, "the database is busy with other queries: try again in a moment");
    } else {
        std::lock_guard<std::mutex> hold(state_lock);
        snprintf(error, sizeof error, "database not answering since %s", stuck_since);
    }
    answer_error(STATUS_UNAVAILABLE, error, deliver, context);
}

void answer_api(const char *what, const api_parameter *parameters, int count, api_deliver deliver, void *context)
{
    char reason[PARAMETER_REASON_CAPACITY + NAME_SHOWN_MAX * 8];
    // A %00 in a value is seen by its length; the values themselves stop at it.
    for (int i = 0; i < count; i++)
        if (strlen(parameters[i].value) != parameters[i].length) {
            snprintf(reason, sizeof reason, "%.*s must not hold a NUL byte", (int)NAME_SHOWN_MAX, parameters[i].name);
            answer_error(STATUS_BAD_REQUEST, reason, deliver, context);
            return;
        }
    job asked = {JOB_FIXTURES, {}, 0};
    if (strcmp(what, "fixtures") == 0) {
        const api_parameter *none[1];
        if (!collect(parameters, count, NULL, 0, none, reason, sizeof reason)) {
            answer_error(STATUS_BAD_REQUEST, reason, deliver, context);
            return;
        }
        answer_snapshot(&snapshots[SNAPSHOT_FIXTURES], deliver, context);
    } else if (strcmp(what, "units") == 0 || strcmp(what, "failures") == 0) {
        asked.kind = JOB_UNITS;
        bool failures = strcmp(what, "failures") == 0;
        if (!read_units_parameters(parameters, count, failures, &asked.units, reason, sizeof reason)) {
            answer_error(STATUS_BAD_REQUEST, reason, deliver, context);
            return;
        }
        if (failures && asked.units.limit == FAILURES_DEFAULT)
            answer_snapshot(&snapshots[SNAPSHOT_FAILURES], deliver, context);
        else
            answer_search(&asked, deliver, context);
    } else if (strcmp(what, "yield") == 0) {
        const api_parameter *found[1];
        asked.kind = JOB_YIELD;
        asked.hours = HOURS_DEFAULT;
        if (!collect(parameters, count, YIELD_KNOWN, 1, found, reason, sizeof reason) ||
            (found[0] != NULL && !parse_count("hours", found[0]->value, 1, HOURS_MAX, false, &asked.hours, reason,
                                              sizeof reason))) {
            answer_error(STATUS_BAD_REQUEST, reason, deliver, context);
            return;
        }
        if (asked.hours == HOURS_DEFAULT)
            answer_snapshot(&snapshots[SNAPSHOT_YIELD], deliver, context);
        else
            answer_search(&asked, deliver, context);
    } else if (strcmp(what, "serials") == 0) {
        const api_parameter *found[1];
        asked.kind = JOB_SERIALS;
        if (!collect(parameters, count, SERIALS_KNOWN, 1, found, reason, sizeof reason) ||
            (found[0] != NULL && !check_text("serial", found[0]->value, found[0]->length, reason, sizeof reason))) {
            answer_error(STATUS_BAD_REQUEST, reason, deliver, context);
            return;
        }
        if (found[0] == NULL) {
            answer_snapshot(&snapshots[SNAPSHOT_SERIALS], deliver, context);
            return;
        }
        snprintf(asked.units.unit_serial, sizeof asked.units.unit_serial, "%s", found[0]->value);
        answer_search(&asked, deliver, context);
    } else {
        answer_error(STATUS_NOT_FOUND,
                     "no such API: the API is /api/fixtures, /api/units, /api/yield, /api/failures, /api/serials",
                     deliver, context);
    }
}
