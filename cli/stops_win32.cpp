// The stops on Windows (stops.h): the command takes the console's Ctrl-C, Ctrl-Break and close
// (console_win32.h); a port's process shares the console but not its Ctrl-C, and takes the
// command's orders from its standard input (order_worker, workers_win32.cpp).
#include "stops.h"

#include <windows.h>

#include "console_win32.h"
#include "workers.h"

static volatile LONG worker_stop;
static volatile LONG worker_finish;
static bool worker_continuous;

// A port's process shares the console but not its Ctrl-C: the command passes each stop on.
// A closed console stops it at once, and gives it the time to close its port.
static BOOL WINAPI worker_console_handler(DWORD event)
{
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT)
        return TRUE;
    if (event == CTRL_CLOSE_EVENT) {
        InterlockedExchange(&worker_stop, 1);
        Sleep(CLOSE_GRACE_MS);
        return TRUE;
    }
    return FALSE;
}

void catch_port_stops(bool continuous)
{
    worker_continuous = continuous;
    SetConsoleCtrlHandler(worker_console_handler, TRUE);
}

// The orders waiting on standard input; its end (the command is gone) stops at once.
static void take_orders(void)
{
    HANDLE orders = GetStdHandle(STD_INPUT_HANDLE);
    DWORD available = 0;
    if (!PeekNamedPipe(orders, NULL, 0, NULL, &available, NULL)) {
        InterlockedExchange(&worker_stop, 1);
        return;
    }
    while (available > 0) {
        char order[16];
        DWORD n = 0;
        if (!ReadFile(orders, order, available < sizeof order ? available : (DWORD)sizeof order, &n, NULL) || n == 0)
            break;
        available -= n;
        for (DWORD i = 0; i < n; i++) {
            if (order[i] == ORDER_STOP || !worker_continuous)
                InterlockedExchange(&worker_stop, 1);
            else if (order[i] == ORDER_FINISH)
                InterlockedExchange(&worker_finish, 1);
        }
    }
}

bool port_stop_requested(void)
{
    take_orders();
    return worker_stop != 0;
}

bool port_finish_requested(void)
{
    take_orders();
    return worker_finish != 0;
}

// A stop that comes before catch_command_stops is Windows' own: it ends the command and, in
// their process groups of their own, leaves the ports' processes to see their orders' pipe end.
void hold_stops(void)
{
}

void catch_command_stops(void)
{
    install_stop_handler();
}

int command_stops(void)
{
    return stop_count();
}
