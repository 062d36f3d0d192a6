/*
 * Runs each slot's call on a POSIX thread and joins it with the GNU join extensions. `slots` holds
 * each thread's argument, so the pointer outlives the start call.
 */
#include "serial_lease_thread.h"

#include <pthread.h>
#include <time.h>

static pthread_t threads[LEASE_THREAD_SLOTS];
static void (*calls[LEASE_THREAD_SLOTS])(int);
static int slots[LEASE_THREAD_SLOTS];

static void *run(void *argument)
{
    int slot = *(const int *)argument;
    calls[slot](slot);
    return NULL;
}

bool lease_thread_start(int slot, void (*call)(int slot))
{
    calls[slot] = call;
    slots[slot] = slot;
    return pthread_create(&threads[slot], NULL, run, &slots[slot]) == 0;
}

bool lease_thread_wait(int slot, long wait_ms)
{
    // A wait of zero or less only checks whether the thread has ended.
    if (wait_ms <= 0)
        return pthread_tryjoin_np(threads[slot], NULL) == 0;
    // pthread_timedjoin_np takes the realtime clock's time.
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    // The wait is added to the realtime clock: 2500 ms adds 2 s and 500000000 ns, carried into
    // seconds past 1 s.
    until.tv_sec += wait_ms / 1000;
    until.tv_nsec += (wait_ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec++;
        until.tv_nsec -= 1000000000L;
    }
    return pthread_timedjoin_np(threads[slot], NULL, &until) == 0;
}
