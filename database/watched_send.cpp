#include "watched_send.h"

#include <stdio.h>
#include <string.h>

#include "odbc_store.h"
#include "sender.h"
#include "waiting_count.h"
#include "watchdog.h"

enum { EXIT_NOT_SENT = 7 };

static const char *watched_path;
static bool (*run_ended)(uint32_t wait_ms);

// Said from the watchdog while the main thread waits in the driver's read, never in stdio.
static void say_no_answer(void)
{
    fprintf(stderr, "database: cannot send: no answer from the database in %d s; %ld records wait in %s\n",
            watchdog_limit_s(), records_waiting(watched_path), watched_path);
    fflush(stderr);
}

int send_records_watched(const char *path, const char *connection)
{
    watched_path = path;
    watchdog_start(say_no_answer, EXIT_NOT_SENT);
    store_on_wait(watchdog_arm_for); // a long backlog goes on while its batches commit
    watchdog_arm();
    int code = send_record_file(path, connection);
    watchdog_disarm();
    return code;
}

static bool watched_end(uint32_t wait_ms)
{
    watchdog_disarm();
    bool over = run_ended(wait_ms);
    watchdog_arm();
    return over;
}

int follow_run_watched(const char *path, const char *connection, bool (*ended)(uint32_t wait_ms))
{
    run_ended = ended;
    // The command says what became of it: it knows whether the database was down already.
    watchdog_start(NULL, WATCHDOG_EXIT);
    store_on_wait(watchdog_arm_for);
    watchdog_arm();
    int code = follow_record_file(path, connection, watched_end);
    watchdog_disarm();
    return code;
}
