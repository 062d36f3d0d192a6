#include "run_end.h"

#include <windows.h>

bool standard_input_ended(uint32_t wait_ms)
{
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    for (uint32_t waited = 0;; waited += 20) {
        DWORD available = 0;
        if (!PeekNamedPipe(in, NULL, 0, NULL, &available, NULL) || available > 0)
            return true;
        if (waited >= wait_ms)
            return false;
        Sleep(20);
    }
}
