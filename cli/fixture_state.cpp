#include "fixture_state.h"

#include <stdio.h>
#include <string.h>

#include "command_line.h"
#include "fixture_line.h"
#include "host.h"
#include "machine_identity.h"
#include "ports.h"
#include "summary.h"
#include "updater.h"

enum {
    BLOCK_LINE_US = 1000000 // a port whose only change is its block: a line a second at most
};

struct tracked_port {
    uint64_t sent_us;
    fixture_row now;      // derived in the last round, `changed` when its state or unit last changed
    fixture_row sent;     // the last line handed over whole (or begun: see `pending`)
    adapter_info adapter; // as the records look it up, again after the adapter came back
    bool known;           // `now` holds a state
    bool told;            // `sent` holds a line
    bool adapter_lost;
};

static long (*tell_sender)(const char *bytes, size_t length);
static bool (*sender_is_new)(void);
static tracked_port tracked[MAX_PORTS];
static char host[FIXTURE_HOST_CAPACITY];
static char machine[MACHINE_ID_CAPACITY];
// The rest of a line the pipe took only part of: it goes first, whole, before any other.
static char pending[FIXTURE_LINE_CAPACITY];
static size_t pending_at, pending_length;

void fixtures_tell(long (*tell)(const char *bytes, size_t length), bool (*started_again)(void))
{
    tell_sender = tell;
    sender_is_new = started_again;
    memset(tracked, 0, sizeof tracked);
    pending_at = pending_length = 0;
    host_name(host, sizeof host);
    char why[MACHINE_ID_REASON_CAPACITY];
    machine_identity(machine, sizeof machine, why, sizeof why);
    if (machine[0] == '\0')
        fprintf(stderr, "firmware-update: no machine id (%s): the plant database knows this bench by its host "
                        "name alone\n", why);
}

static const char *state_word(const port_run *r, int32_t *unit)
{
    const update_report *p = &r->last;
    *unit = p->unit;
    if (!r->continuous) {
        *unit = p->in_unit || p->link_ms != 0 ? 1 : 0;
        return r->ended ? "stopped" : *unit > 0 ? "updating" : "waiting";
    }
    if (r->ended)
        return "stopped";
    if (p->kind == 0)
        return "waiting";
    switch (p->phase) {
    case PHASE_UPDATING:
        // The unit's end is reported before its port turns to waiting for it to leave.
        if (p->kind == REPORT_UNIT || p->kind == REPORT_RECORDED)
            return unit_passed(p->outcome) ? "passed" : "failed";
        *unit = p->unit + 1; // the units counted so far have ended
        return "updating";
    case PHASE_UNIT_LEAVING: return "passed";
    case PHASE_TAKE_OUT: return "failed";
    case PHASE_ADAPTER_LOST: return "adapter lost";
    case PHASE_RECORD_PAUSED: return "paused";
    default: return "waiting";
    }
}

static void derive(const port_run *r, tracked_port *t, fixture_row *row)
{
    const update_report *p = &r->last;
    memset(row, 0, sizeof *row);
    snprintf(row->host, sizeof row->host, "%s", host);
    snprintf(row->machine_id, sizeof row->machine_id, "%s", machine);
    snprintf(row->port, sizeof row->port, "%s", r->path);
    snprintf(row->port_by_id, sizeof row->port_by_id, "%s", t->adapter.by_id);
    snprintf(row->usb_serial, sizeof row->usb_serial, "%s", t->adapter.serial);
    snprintf(row->state, sizeof row->state, "%s", state_word(r, &row->unit));
    row->block = row->blocks = -1;
    int32_t blocks = p->image_size / BLOCK_SIZE;
    if (strcmp(row->state, "updating") == 0 && blocks > 0) {
        // The block being sent: verify and reset count as the last.
        row->blocks = blocks;
        row->block = p->offset / BLOCK_SIZE + 1 < blocks ? p->offset / BLOCK_SIZE + 1 : blocks;
    }
    const char *outcome = "";
    if (r->continuous && r->last_unit_outcome >= 0)
        outcome = unit_outcome_name(r->last_unit_outcome);
    else if (!r->continuous && r->ended && row->unit > 0)
        outcome = outcome_name(r->exit_code);
    snprintf(row->last_outcome, sizeof row->last_outcome, "%s", outcome);
}

// Hands over what it can of the pending line: true once it has gone whole.
static bool send_pending(void)
{
    while (pending_at < pending_length) {
        long n = tell_sender(pending + pending_at, pending_length - pending_at);
        if (n <= 0)
            return false;
        pending_at += (size_t)n;
    }
    return true;
}

void track_fixtures(const port_run *runs, int count)
{
    if (tell_sender == NULL)
        return;
    uint64_t now_us = monotonic_us();
    static fixture_row row;
    for (int i = 0; i < count && i < MAX_PORTS; i++) {
        tracked_port *t = &tracked[i];
        bool lost = runs[i].last.phase == PHASE_ADAPTER_LOST && !runs[i].ended;
        // The records' look-up, again once the adapter is back: it may be another one.
        if (!t->known || (t->adapter_lost && !lost))
            look_up_port_adapter(runs[i].path, &t->adapter);
        t->adapter_lost = lost;
        derive(&runs[i], t, &row);
        if (!t->known || strcmp(row.state, t->now.state) != 0 || row.unit != t->now.unit)
            utc_time_text(row.changed, sizeof row.changed);
        else
            snprintf(row.changed, sizeof row.changed, "%s", t->now.changed);
        t->now = row;
        t->known = true;
    }
    if (sender_is_new != NULL && sender_is_new()) {
        pending_at = pending_length = 0; // the rest of a line the last one took part of
        for (int i = 0; i < MAX_PORTS; i++)
            tracked[i].told = false;
    }
    if (!send_pending())
        return;
    for (int i = 0; i < count && i < MAX_PORTS; i++) {
        tracked_port *t = &tracked[i];
        bool due = !t->told || fixture_state_differs(&t->now, &t->sent) ||
                   (t->now.block != t->sent.block && now_us - t->sent_us >= BLOCK_LINE_US);
        if (!due)
            continue;
        size_t length = format_fixture_line(&t->now, pending, sizeof pending);
        if (length == 0)
            continue; // a port name too long for a line: no row
        pending_at = 0;
        pending_length = length;
        long n = tell_sender(pending, length);
        if (n <= 0) {
            pending_length = 0; // the pipe is full: this port's latest state goes in a later round
            return;
        }
        pending_at = (size_t)n;
        t->sent = t->now;
        t->sent_us = now_us;
        t->told = true;
        if (!send_pending())
            return;
    }
}
