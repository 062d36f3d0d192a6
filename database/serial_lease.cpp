#include "serial_lease.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "machine_identity.h"
#include "record_file.h"
#include "sender_clock.h"
#include "serial_lease_thread.h"
#include "watchdog.h"

enum { LEASE_TEXT_CAPACITY = 1024, HOST_CAPACITY = 256, LOCAL_EMPTY = 2 };

struct lease_range {
    uint64_t next, last;
};

// One ask of the plant database, on a thread of its own: what it was asked, and its answer.
// The thread alone touches it until it has ended and been waited for.
struct lease_ask {
    uint64_t started_ms;
    uint64_t first, last;
    serial_lease request;
    int status;
    bool busy;      // a thread was started and not yet waited for to its end
    bool abandoned; // not answered within serial_lease_wait_ms() of its start: another may be asked
    char host[HOST_CAPACITY];
    char machine[MACHINE_ID_CAPACITY];
    char reason[LEASE_REASON_CAPACITY];
};

static lease_ask asks[LEASE_THREAD_SLOTS];

long serial_lease_wait_ms(void)
{
    // A connect and a statement, each within the limit the senders' watchdog gives it.
    return 2L * DATABASE_ANSWER_MS;
}

void serial_lease_path(const char *record_path, char *out, size_t capacity)
{
    snprintf(out, capacity, "%s.serial-lease", record_path);
}

static bool read_number(const char **at, const char *word, uint64_t *value)
{
    size_t n = strlen(word);
    if (strncmp(*at, word, n) != 0 || (*at)[n] < '0' || (*at)[n] > '9')
        return false;
    char *end = NULL;
    errno = 0;
    unsigned long long v = strtoull(*at + n, &end, 10);
    if (errno != 0)
        return false;
    *value = (uint64_t)v;
    *at = end;
    return true;
}

// The local lease holds a line "next A last B" a range, the oldest first (no file: no range).
// Anything else cannot be trusted: no number is handed out from it.
static int read_ranges(const char *path, lease_range *ranges, int *count, char *reason, size_t capacity)
{
    char text[LEASE_TEXT_CAPACITY];
    long n = read_small_file(path, text, sizeof text - 1);
    *count = 0;
    if (n < 0)
        return LEASE_TAKEN;
    text[n] = '\0';
    const char *at = text;
    bool good = n < (long)sizeof text - 1;
    while (good && *at != '\0') {
        lease_range r;
        good = *count < SERIAL_LEASE_RANGES && read_number(&at, "next ", &r.next) && read_number(&at, " last ", &r.last) &&
               *at == '\n' && r.next <= r.last;
        at++;
        if (good)
            ranges[(*count)++] = r;
    }
    if (!good) {
        snprintf(reason, capacity,
                 "the serial lease %s does not hold lines 'next A last B': mend or remove it (the plant's table "
                 "serial_leases says which numbers this bench was given)",
                 path);
        return LEASE_NOT_TAKEN;
    }
    return LEASE_TAKEN;
}

static int write_ranges(const char *path, const lease_range *ranges, int count, char *reason, size_t capacity)
{
    char text[LEASE_TEXT_CAPACITY];
    size_t used = 0;
    for (int i = 0; i < count && used < sizeof text; i++) {
        int n = snprintf(text + used, sizeof text - used, "next %llu last %llu\n", (unsigned long long)ranges[i].next,
                         (unsigned long long)ranges[i].last);
        used = n < 0 ? sizeof text : used + (size_t)n;
    }
    if (used >= sizeof text) {
        snprintf(reason, capacity, "the serial lease %.300s would not fit its file", path);
        return -1;
    }
    return replace_small_file(path, text, used, reason, capacity);
}

// The numbers of `ranges` a take may still hand out: those to `end` (as many as a uint64_t holds,
// for a file's ranges may span them all).
static uint64_t usable(const lease_range *ranges, int count, uint64_t end)
{
    uint64_t left = 0;
    for (int i = 0; i < count; i++) {
        if (ranges[i].next > end)
            continue;
        uint64_t more = (ranges[i].last < end ? ranges[i].last : end) - ranges[i].next;
        left = left + more + 1u > left ? left + more + 1u : UINT64_MAX;
    }
    return left;
}

// Under the record file's lock: the first usable number, gone from the file on the disk before
// it is handed out. LEASE_TAKEN with `*left` (how many remain), LOCAL_EMPTY, or LEASE_NOT_TAKEN.
static int take_local(const serial_lease *l, uint64_t *number, uint64_t *left, char *reason, size_t capacity)
{
    char path[SERIAL_LEASE_PATH_CAPACITY];
    serial_lease_path(l->record_path, path, sizeof path);
    intptr_t lock = lock_record_file(l->record_path, reason, capacity);
    if (lock == NO_RECORD_LOCK)
        return LEASE_NOT_TAKEN;
    lease_range ranges[SERIAL_LEASE_RANGES];
    int count = 0;
    int r = read_ranges(path, ranges, &count, reason, capacity);
    int i = 0;
    while (r == LEASE_TAKEN && i < count && ranges[i].next > l->end)
        i++;
    if (r == LEASE_TAKEN && i == count)
        r = LOCAL_EMPTY;
    if (r == LEASE_TAKEN) {
        uint64_t taken = ranges[i].next;
        if (taken == ranges[i].last) {
            memmove(&ranges[i], &ranges[i + 1], (size_t)(count - i - 1) * sizeof ranges[0]);
            count--;
        } else {
            ranges[i].next++;
        }
        if (write_ranges(path, ranges, count, reason, capacity) != 0) {
            r = LEASE_NOT_TAKEN;
        } else {
            *number = taken;
            *left = usable(ranges, count, l->end);
        }
    }
    unlock_record_file(lock);
    return r;
}

// Under the record file's lock: a lease the database gave, added to the local file.
static int keep_range(const char *record_path, uint64_t first, uint64_t last, char *reason, size_t capacity)
{
    char path[SERIAL_LEASE_PATH_CAPACITY];
    serial_lease_path(record_path, path, sizeof path);
    intptr_t lock = lock_record_file(record_path, reason, capacity);
    if (lock == NO_RECORD_LOCK)
        return -1;
    lease_range ranges[SERIAL_LEASE_RANGES];
    int count = 0;
    int r = read_ranges(path, ranges, &count, reason, capacity) == LEASE_TAKEN ? 0 : -1;
    if (r == 0 && count == SERIAL_LEASE_RANGES) {
        snprintf(reason, capacity, "the serial lease %.300s holds %d ranges already", path, (int)SERIAL_LEASE_RANGES);
        r = -1;
    }
    if (r == 0) {
        ranges[count].next = first;
        ranges[count].last = last;
        r = write_ranges(path, ranges, count + 1, reason, capacity);
    }
    unlock_record_file(lock);
    return r;
}

// On the ask's own thread: the lease, then kept beside the record file. A lease the database gave
// and the file could not keep is never used (a gap in the numbers, never a number twice).
static void ask_database(int slot)
{
    lease_ask *a = &asks[slot];
    a->status = lease_from_database(&a->request, a->machine, &a->first, &a->last, a->reason, sizeof a->reason);
    if (a->status != LEASE_TAKEN)
        return;
    char why[LEASE_REASON_CAPACITY];
    if (keep_range(a->request.record_path, a->first, a->last, why, sizeof why) != 0) {
        snprintf(a->reason, sizeof a->reason, "the plant database leased %llu to %llu, which were not kept: %.300s",
                 (unsigned long long)a->first, (unsigned long long)a->last, why);
        a->status = LEASE_NOT_TAKEN;
    }
}

// Whether slot's ask has ended (waiting at most `wait_ms`): its answer is then the caller's.
static bool ask_ended(int slot, long wait_ms)
{
    lease_ask *a = &asks[slot];
    if (!a->busy || !lease_thread_wait(slot, wait_ms))
        return false;
    a->busy = false;
    a->abandoned = false;
    return true;
}

// The ask under way that a port still waits for, or -1.
static int ask_under_way(void)
{
    for (int i = 0; i < LEASE_THREAD_SLOTS; i++)
        if (asks[i].busy && !asks[i].abandoned)
            return i;
    return -1;
}

// A new ask on a free slot: its slot, or -1 when every slot holds an ask that has not ended.
static int ask(const serial_lease *l)
{
    for (int i = 0; i < LEASE_THREAD_SLOTS; i++) {
        lease_ask *a = &asks[i];
        if (a->busy)
            continue;
        a->request = *l;
        snprintf(a->host, sizeof a->host, "%s", l->host != NULL ? l->host : "");
        a->request.host = a->host;
        char why[MACHINE_ID_REASON_CAPACITY];
        machine_identity(a->machine, sizeof a->machine, why, sizeof why);
        a->status = LEASE_NOT_TAKEN;
        a->reason[0] = '\0';
        a->abandoned = false;
        a->started_ms = sender_clock_ms();
        if (!lease_thread_start(i, ask_database))
            return -1;
        a->busy = true;
        return i;
    }
    return -1;
}

// Asks the database (or waits for the ask under way), no longer than serial_lease_wait_ms() from
// the ask's start: one that goes past it holds its own thread, never the port, and is left to end
// (its lease kept) while the next is asked. LEASE_TAKEN once a lease is in the local file, else
// what stops it, with `reason`.
static int lease_now(const serial_lease *l, char *reason, size_t capacity)
{
    char path[SERIAL_LEASE_PATH_CAPACITY];
    serial_lease_path(l->record_path, path, sizeof path);
    int slot = ask_under_way();
    if (slot < 0)
        slot = ask(l);
    if (slot < 0) {
        snprintf(reason, capacity, "no serial number left in %.300s, and the plant database has not answered its last "
                 "%d asks for more", path, (int)LEASE_THREAD_SLOTS);
        return LEASE_NOT_TAKEN;
    }
    uint64_t until = asks[slot].started_ms + (uint64_t)serial_lease_wait_ms(), now = sender_clock_ms();
    if (!ask_ended(slot, until > now ? (long)(until - now) : 0)) {
        asks[slot].abandoned = true;
        snprintf(reason, capacity, "no serial number left in %.300s, and the plant database has not answered in %ld s",
                 path, serial_lease_wait_ms() / 1000);
        return LEASE_NOT_TAKEN;
    }
    const lease_ask *a = &asks[slot];
    if (a->status == LEASE_USED_UP)
        snprintf(reason, capacity, "every serial number to %llu was handed out by the plant database (%.300s)",
                 (unsigned long long)l->end, a->reason);
    else if (a->status != LEASE_TAKEN)
        snprintf(reason, capacity, "no serial number left in %.300s, and the plant database gives none: %.300s", path,
                 a->reason);
    return a->status;
}

int check_serial_lease(const serial_lease *l, char *reason, size_t capacity)
{
    char path[SERIAL_LEASE_PATH_CAPACITY];
    serial_lease_path(l->record_path, path, sizeof path);
    intptr_t lock = lock_record_file(l->record_path, reason, capacity);
    if (lock == NO_RECORD_LOCK)
        return -1;
    lease_range ranges[SERIAL_LEASE_RANGES];
    int count = 0;
    int r = read_ranges(path, ranges, &count, reason, capacity);
    unlock_record_file(lock);
    if (r != LEASE_TAKEN)
        return -1;
    if (usable(ranges, count, l->end) > 0)
        return 0;
    return lease_now(l, reason, capacity) == LEASE_TAKEN ? 0 : -1;
}

int take_leased_serial(const serial_lease *l, uint64_t *number, char *reason, size_t capacity)
{
    for (int i = 0; i < LEASE_THREAD_SLOTS; i++)
        ask_ended(i, 0);
    // A few times over: another port's process may take a new lease's numbers in between.
    for (int round = 0; round < 3; round++) {
        uint64_t left = 0;
        int r = take_local(l, number, &left, reason, capacity);
        if (r == LEASE_TAKEN) {
            // The next lease ahead of need, while this one lasts: nothing waits for it.
            if (left <= l->size / 4 && ask_under_way() < 0)
                ask(l);
            return LEASE_TAKEN;
        }
        if (r != LOCAL_EMPTY)
            return r;
        r = lease_now(l, reason, capacity);
        if (r != LEASE_TAKEN)
            return r;
    }
    char path[SERIAL_LEASE_PATH_CAPACITY];
    serial_lease_path(l->record_path, path, sizeof path);
    snprintf(reason, capacity, "no serial number left in %.300s: the other ports took the new leases' numbers", path);
    return LEASE_NOT_TAKEN;
}
