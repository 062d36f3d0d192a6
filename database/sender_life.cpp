#include "sender_life.h"
#include "sender_process.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "sender_clock.h"
#include "sender_notices.h"
#include "waiting_count.h"
#include "watchdog.h"

enum {
    FIRST_RESTART_MS = 1000,
    LONGEST_RESTART_MS = 60000
};

static const char *record_path;
static bool down;
static bool ended_said;
static uint32_t pause_ms;
static uint64_t restart_at; // 0: no sender waits to be started again
static char own_notice[NOTICE_BUFFER];
static int launches;
static bool launched_again;

static bool begins(const char *text, const char *prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

void life_begin(const char *path)
{
    record_path = path;
    down = false;
    ended_said = false;
    pause_ms = FIRST_RESTART_MS;
    restart_at = 0;
    own_notice[0] = '\0';
    launches = 0;
    launched_again = false;
}

void life_launched(void)
{
    launched_again = launched_again || launches > 0;
    launches++;
}

bool sender_started_again(void)
{
    bool again = launched_again;
    launched_again = false;
    return again;
}

void life_passed_on(const char *notice)
{
    if (begins(notice, "database: cannot connect:") || begins(notice, "database: the table units is missing"))
        down = true;
    if (begins(notice, "database: connected again")) {
        down = false;
        pause_ms = FIRST_RESTART_MS;
    }
}

bool life_down(void)
{
    return down;
}

void life_ended(const char *how, bool hung)
{
    long waiting = records_waiting(record_path);
    if (hung && !down) // the same notice as a database that is down, once
        snprintf(own_notice, sizeof own_notice,
                 "database: cannot connect: no answer from the database in %d s; %ld records wait in %s",
                 (int)DATABASE_ANSWER_MS / 1000, waiting, record_path);
    else if (!hung && !ended_said)
        snprintf(own_notice, sizeof own_notice,
                 "database: the sender %s; it starts again in %u s, %ld records wait in %s", how,
                 (unsigned)(pause_ms / 1000), waiting, record_path);
    if (hung)
        down = true;
    else
        ended_said = true;
    restart_at = sender_clock_ms() + pause_ms;
    pause_ms = pause_ms * 2 > (uint32_t)LONGEST_RESTART_MS ? (uint32_t)LONGEST_RESTART_MS : pause_ms * 2;
}

bool life_restart_due(void)
{
    if (restart_at == 0 || sender_clock_ms() < restart_at)
        return false;
    restart_at = 0;
    return true;
}

bool life_take_notice(char *line, size_t capacity)
{
    if (own_notice[0] == '\0')
        return false;
    snprintf(line, capacity, "%s", own_notice);
    own_notice[0] = '\0';
    return true;
}

void life_say_end(const char *why)
{
    long waiting = records_waiting(record_path);
    if (waiting == 0)
        fprintf(stderr, "database: every record of %s is in the database\n", record_path);
    else
        fprintf(stderr,
                "database: %s: %ld records wait in %s for the next run, or: firmware-update --send-records %s\n",
                why, waiting, record_path, record_path);
}
