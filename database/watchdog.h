// A server that stops answering (a host hung, its process stopped) is not one that refuses: the
// connect has its login time-out, but a statement waits for its answer for ever (psqlODBC's query
// time-out asks the server itself, and TCP keepalives are answered by the server's kernel). The
// watchdog ends the process that waits, for its parent or its user to say so and go on.
#pragma once

enum {
    DATABASE_ANSWER_MS = 10000, // the longest a connect, a statement or a commit may wait
    // The longest one step of the schema's upgrade may take: filling the hourly counts reads every
    // unit, minutes on a plant's years of them, and waits for writers to finish their batches.
    DATABASE_UPGRADE_MS = 600000,
    WATCHDOG_EXIT = 124         // the exit code of a process the watchdog ended
};

// From now on: once armed, the process runs `expired` (which says why, on standard error) and
// ends with `code` unless disarmed or armed again within DATABASE_ANSWER_MS.
void watchdog_start(void (*expired)(void), int code);
// A database call may begin: the limit (DATABASE_ANSWER_MS) runs from now.
void watchdog_arm(void);
// The same with a limit of `limit_ms`.
void watchdog_arm_for(long limit_ms);
// The limit last armed, in whole seconds, for the words of `expired`.
int watchdog_limit_s(void);
// No database call until the next watchdog_arm.
void watchdog_disarm(void);
