// The stops on Linux (stops.h): signals. The command counts SIGINT, SIGTERM and SIGHUP and
// passes them on to each port's process as order_worker's signals (workers_posix.cpp).
#include "stops.h"

#include <signal.h>
#include <string.h>

static volatile sig_atomic_t stop_requested;
static volatile sig_atomic_t finish_requested;

static void on_stop_signal(int)
{
    stop_requested = 1;
}

static void on_finish_signal(int)
{
    finish_requested = 1;
}

// Seen after the current poll, which waits 300 ms at most. With --continuous the command
// passes Ctrl-C on as SIGUSR1 (finish) or SIGUSR2 (stop now), counting the presses; the
// terminal's own SIGINT to the whole group is left to it, and a SIGTERM sent to the whole
// group (timeout, pkill, a service manager) asks this process what it asks the command: to
// finish the unit. SIGUSR2 is also what the death of the command sends.
void catch_port_stops(bool continuous)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop_signal;
    // Calls that a stop would otherwise cut short (a trace line into a full pipe, a record's
    // lock) go on; the engine's polls and sleeps end early all the same, as the kernel never
    // restarts those.
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGHUP, &sa, NULL);
    sigaction(SIGUSR2, &sa, NULL);
    if (continuous) {
        signal(SIGINT, SIG_IGN);
        sa.sa_handler = on_finish_signal;
        sigaction(SIGUSR1, &sa, NULL);
        sigaction(SIGTERM, &sa, NULL);
    } else {
        sigaction(SIGINT, &sa, NULL);
        sigaction(SIGTERM, &sa, NULL);
    }
    signal(SIGPIPE, SIG_IGN);
    // The command started this process with them blocked, so none could come before the handler.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, NULL);
}

bool port_stop_requested(void)
{
    return stop_requested != 0;
}

bool port_finish_requested(void)
{
    return finish_requested != 0;
}

static sigset_t mask_before;
static volatile sig_atomic_t interrupted; // Ctrl-C and SIGTERM, counted; SIGHUP counts as two

static void on_interrupt(int signal_number)
{
    interrupted = signal_number == SIGHUP ? 2 : interrupted + 1;
}

void hold_stops(void)
{
    // Blocked until each port's process has its handler, and this one its own.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGHUP);
    sigaddset(&stops, SIGUSR1);
    sigaddset(&stops, SIGUSR2);
    sigprocmask(SIG_BLOCK, &stops, &mask_before);
}

void catch_command_stops(void)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_interrupt;
    sa.sa_flags = SA_RESTART; // as in catch_port_stops: a summary or record being written goes on
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGHUP, &sa, NULL);
    sigprocmask(SIG_SETMASK, &mask_before, NULL);
}

int command_stops(void)
{
    return interrupted;
}
