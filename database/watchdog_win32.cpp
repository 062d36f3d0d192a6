#include "watchdog.h"

#include <windows.h>
#include <stdio.h>

enum { LOOK_MS = 100 };

static void (*say_expired)(void);
static int exit_code;
static volatile LONG armed;    // 1 while a database call may be under way
static volatile LONG armed_at; // GetTickCount() then
static volatile LONG armed_ms = DATABASE_ANSWER_MS;

// A thread of its own looks at the clock: the main thread is stuck in the driver's read.
static DWORD WINAPI watch(LPVOID)
{
    for (;;) {
        Sleep(LOOK_MS);
        if (InterlockedCompareExchange(&armed, 1, 1) == 1 &&
            GetTickCount() - (DWORD)InterlockedCompareExchange(&armed_at, 0, 0) >=
                (DWORD)InterlockedCompareExchange(&armed_ms, 0, 0)) {
            if (say_expired != NULL)
                say_expired();
            fflush(stderr);
            // Not ExitProcess: the stuck thread holds the driver's locks, which DLL detach would wait for.
            TerminateProcess(GetCurrentProcess(), (UINT)exit_code);
        }
    }
}

void watchdog_start(void (*expired)(void), int code)
{
    say_expired = expired;
    exit_code = code;
    HANDLE thread = CreateThread(NULL, 0, watch, NULL, 0, NULL);
    if (thread != NULL)
        CloseHandle(thread);
}

void watchdog_arm_for(long limit_ms)
{
    InterlockedExchange(&armed_ms, (LONG)limit_ms);
    InterlockedExchange(&armed_at, (LONG)GetTickCount());
    InterlockedExchange(&armed, 1);
}

void watchdog_arm(void)
{
    watchdog_arm_for(DATABASE_ANSWER_MS);
}

int watchdog_limit_s(void)
{
    return (int)(InterlockedCompareExchange(&armed_ms, 0, 0) / 1000);
}

void watchdog_disarm(void)
{
    InterlockedExchange(&armed, 0);
}
