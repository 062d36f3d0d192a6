/*
 * Polls the standard input pipe with PeekNamedPipe every 20 ms until wait_ms has passed; a failed
 * peek, a failed or empty read, or take_run_input reporting the run over gives true.
 */
#include "run_end.h"

#include <windows.h>

#include "fixture_rows.h"

bool standard_input_ended(uint32_t wait_ms)
{
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    uint64_t started = sender_clock_ms();
    for (;;) {
        DWORD available = 0;
        if (!PeekNamedPipe(in, NULL, 0, NULL, &available, NULL))
            return true;
        if (available > 0) {
            char bytes[4096];
            DWORD got = 0;
            // Reads no more than is waiting, so ReadFile does not block.
            if (!ReadFile(in, bytes, available < sizeof bytes ? available : (DWORD)sizeof bytes, &got, NULL) || got == 0)
                return true;
            if (take_run_input(bytes, got))
                return true;
            // Waiting input is drained before the clock is checked again.
            continue;
        }
        if (sender_clock_ms() - started >= wait_ms)
            return false;
        Sleep(20);
    }
}
