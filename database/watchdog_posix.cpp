#include "watchdog.h"

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

static void (*say_expired)(void);
static int exit_code;
static volatile long armed_ms = DATABASE_ANSWER_MS;

// The process is stuck in a read of the server's socket: nothing of its own can be damaged by
// ending it here, and its mark never moves past what was committed.
static void on_alarm(int)
{
    if (say_expired != NULL)
        say_expired();
    _exit(exit_code);
}

static void set_timer(long ms)
{
    struct itimerval t;
    memset(&t, 0, sizeof t);
    t.it_value.tv_sec = ms / 1000;
    t.it_value.tv_usec = (ms % 1000) * 1000;
    setitimer(ITIMER_REAL, &t, NULL);
}

void watchdog_start(void (*expired)(void), int code)
{
    say_expired = expired;
    exit_code = code;
    struct sigaction a;
    memset(&a, 0, sizeof a);
    a.sa_handler = on_alarm;
    sigemptyset(&a.sa_mask);
    sigaction(SIGALRM, &a, NULL);
}

void watchdog_arm_for(long limit_ms)
{
    armed_ms = limit_ms;
    set_timer(limit_ms);
}

void watchdog_arm(void)
{
    watchdog_arm_for(DATABASE_ANSWER_MS);
}

int watchdog_limit_s(void)
{
    return (int)(armed_ms / 1000);
}

void watchdog_disarm(void)
{
    set_timer(0);
}
