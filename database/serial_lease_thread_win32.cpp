/*
 * Runs each slot's call on a Windows thread and waits on its handle.
 */
#include "serial_lease_thread.h"

#include <windows.h>

static HANDLE threads[LEASE_THREAD_SLOTS];
static void (*calls[LEASE_THREAD_SLOTS])(int);
static int slots[LEASE_THREAD_SLOTS];

static DWORD WINAPI run(LPVOID argument)
{
    int slot = *(const int *)argument;
    calls[slot](slot);
    return 0;
}

bool lease_thread_start(int slot, void (*call)(int slot))
{
    calls[slot] = call;
    slots[slot] = slot;
    threads[slot] = CreateThread(NULL, 0, run, &slots[slot], 0, NULL);
    return threads[slot] != NULL;
}

bool lease_thread_wait(int slot, long wait_ms)
{
    // A wait of zero or less only checks whether the thread has ended.
    if (WaitForSingleObject(threads[slot], wait_ms > 0 ? (DWORD)wait_ms : 0) != WAIT_OBJECT_0)
        return false;
    // The handle is closed once the thread has ended, so a slot is waited for again only after a
    // new start.
    CloseHandle(threads[slot]);
    threads[slot] = NULL;
    return true;
}
