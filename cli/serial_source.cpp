/*
 * Hands out each unit's serial from one of three sources, checked in this order: a list file when
 * one is given, else a lease from the plant database when the lease size is nonzero, else the
 * counter beside the record file. check_serial_source runs once in the command. For leases, it
 * also puts the database connection into the environment that port processes started later
 * inherit. take_unit_serial runs in each port's process, where lease_of rebuilds the lease from
 * that environment or from the source. Numbers from the counter or a lease are then formatted into
 * the field's bytes and text.
 */
#include "serial_source.h"

#include <stdio.h>
#include <stdlib.h>

#include "connection_string.h"
#include "host.h"
#include "serial_lease.h"
#include "serial_list.h"

enum { HOST_NAME_CAPACITY = 256 };

// A port's process on Windows is this program started again, its command line the command's
// with --database's password blanked: the connection reaches it in the environment, which the
// command sets before any port's process starts (and which only its user may read).
#define LEASE_CONNECTION_VARIABLE "FIRMWARE_UPDATE_LEASE_DATABASE"

static void hand_connection_on(const char *connection)
{
    // Static because POSIX putenv keeps the given string as part of the environment instead of
    // copying it, so the buffer must outlive this call.
    static char setting[sizeof LEASE_CONNECTION_VARIABLE + CONNECTION_CAPACITY];
    snprintf(setting, sizeof setting, "%s=%s", LEASE_CONNECTION_VARIABLE, connection);
#if defined(_WIN32)
    _putenv(setting); // its Win32 environment too, which CreateProcess hands on
#else
    putenv(setting);
#endif
}

static void lease_of(const serial_source *s, serial_lease *l, char *host, size_t host_capacity)
{
    host_name(host, host_capacity);
    const char *handed = getenv(LEASE_CONNECTION_VARIABLE);
    l->record_path = s->record_path;
    // A non-empty inherited variable wins over s->database, whose password a port's process on
    // Windows sees blanked. l->connection and l->host point into storage that the caller must keep
    // alive while l is in use.
    l->connection = handed != NULL && handed[0] != '\0' ? handed : s->database;
    l->start = s->start;
    l->end = s->end;
    l->size = s->lease;
    l->host = host;
}

int check_serial_source(const serial_source *s, char *reason, size_t capacity)
{
    if (s->list_path != NULL)
        return check_serial_list(s->list_path, s->record_path, &s->format, reason, capacity);
    if (s->lease > 0) {
        // Set here, in the command's one check, so that every port's process started afterwards
        // inherits the connection.
        hand_connection_on(s->database);
        serial_lease l;
        char host[HOST_NAME_CAPACITY];
        lease_of(s, &l, host, sizeof host);
        return check_serial_lease(&l, reason, capacity);
    }
    uint64_t next = 0;
    if (next_serial(s->record_path, s->start, &next, reason, capacity) != SERIAL_TAKEN)
        return -1;
    // Example: --serial-end 1999 with the counter at 2000 leaves nothing to hand out, while a
    // counter at 1999 still leaves one serial.
    if (next > s->end) {
        char path[SERIAL_COUNTER_PATH_CAPACITY];
        serial_counter_path(s->record_path, path, sizeof path);
        snprintf(reason, capacity,
                 "every serial number to %llu was handed out (%s holds next %llu): give another --serial-start or "
                 "--serial-end",
                 (unsigned long long)s->end, path, (unsigned long long)next);
        return -1;
    }
    return 0;
}

static int take_number(const serial_source *s, uint64_t *number, char *reason, size_t capacity)
{
    if (s->lease == 0)
        return take_serial(s->record_path, s->start, s->end, number, reason, capacity);
    serial_lease l;
    char host[HOST_NAME_CAPACITY];
    lease_of(s, &l, host, sizeof host);
    int taken = take_leased_serial(&l, number, reason, capacity);
    // Lease results are mapped onto the counter's codes, so take_unit_serial and its callers
    // handle one set of codes whatever the source.
    return taken == LEASE_TAKEN ? SERIAL_TAKEN : taken == LEASE_USED_UP ? SERIAL_USED_UP : SERIAL_NOT_TAKEN;
}

int take_unit_serial(const serial_source *s, uint8_t *field, char *text, size_t text_capacity, char *reason,
                     size_t capacity)
{
    if (s->list_path != NULL)
        return take_listed_serial(s->list_path, s->record_path, &s->format, field, text, text_capacity, reason,
                                  capacity);
    uint64_t number = 0;
    int taken = take_number(s, &number, reason, capacity);
    if (taken != SERIAL_TAKEN)
        return taken;
    // The range was checked to fit the format before anything was sent.
    if (!format_serial(&s->format, number, field, text, text_capacity)) {
        snprintf(reason, capacity, "the serial number %llu does not fit the field", (unsigned long long)number);
        return SERIAL_NOT_TAKEN;
    }
    return SERIAL_TAKEN;
}
