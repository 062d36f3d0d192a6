// Serial numbers handed out by the plant database in leases, so that no two benches ever write
// the same one: a bench takes a block of numbers ahead (one transaction on serial_ranges, the
// lease noted in serial_leases with the bench's host and machine), keeps what it has not used in
// a file beside its record file (FILE.serial-lease), under the record file's lock and on the
// disk before a number is used, and goes on from there while the database is down. The next
// lease is asked for ahead of need, on a thread of its own (serial_lease_thread.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

// What a take gave: a number; none left to the end (--serial-end); or none now, with why.
enum { LEASE_TAKEN = 0, LEASE_USED_UP = 1, LEASE_NOT_TAKEN = -1 };
enum {
    SERIAL_LEASE_MOST = 1000000,    // a lease larger than this is a typing error
    SERIAL_LEASE_RANGES = 8,        // the local file's ranges (leases taken ahead pile up here)
    SERIAL_LEASE_PATH_CAPACITY = 4096,
    LEASE_REASON_CAPACITY = 512
};

struct serial_lease {
    const char *record_path; // the local lease sits beside it
    const char *connection;  // the plant database's ODBC connection string
    uint64_t start;          // the plant's first number, when it has handed out none yet
    uint64_t end;            // the last number there is
    uint32_t size;           // numbers a lease
    const char *host;        // this bench's name, noted with each lease
};

// The longest a port waits for a lease, and the command at its start: the connect's login
// time-out (odbc_common.cpp) and a statement's answer (watchdog.h).
long serial_lease_wait_ms(void);
// The local lease's file for the record file `record_path`.
void serial_lease_path(const char *record_path, char *out, size_t capacity);
// Before anything is sent: 0 when the local lease has a number left, or the database gave a
// lease now; -1 with one line in `reason` when neither can give one.
int check_serial_lease(const serial_lease *l, char *reason, size_t capacity);
// The next number: LEASE_TAKEN with `*number` (gone from the local lease on the disk),
// LEASE_USED_UP when the plant has none left to `end`, LEASE_NOT_TAKEN with `reason` (the
// caller pauses and tries again). Asks for the next lease when few numbers are left.
int take_leased_serial(const serial_lease *l, uint64_t *number, char *reason, size_t capacity);

// The database's half (serial_lease_odbc.cpp): one lease of `size` numbers from `start` (when the
// plant has handed out none yet) up to `end`, in one transaction: LEASE_TAKEN with `*first` and
// `*last`, LEASE_USED_UP, or LEASE_NOT_TAKEN with the driver's words in `reason`.
int lease_from_database(const serial_lease *l, const char *machine, uint64_t *first, uint64_t *last, char *reason,
                        size_t capacity);
