/*
 * Waits on standard input with poll until the deadline, passing each chunk read to take_run_input;
 * end of file, a read error or take_run_input reporting the run over gives true.
 */
#include "run_end.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include "fixture_rows.h"

bool standard_input_ended(uint32_t wait_ms)
{
    uint64_t deadline = sender_clock_ms() + wait_ms;
    for (;;) {
        uint64_t now = sender_clock_ms();
        struct pollfd p = {STDIN_FILENO, POLLIN, 0};
        // The time left becomes poll's timeout, 0 once past the deadline, so input already waiting
        // is still taken.
        int n = poll(&p, 1, now >= deadline ? 0 : (int)(deadline - now));
        if (n < 0 && errno != EINTR)
            return true;
        if (n > 0) {
            char bytes[4096];
            ssize_t got = read(STDIN_FILENO, bytes, sizeof bytes);
            if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN))
                return true;
            if (got > 0 && take_run_input(bytes, (size_t)got))
                return true;
        }
        // After a read within the deadline the loop polls again, so each line that arrives in time
        // is taken.
        if (n == 0 || sender_clock_ms() >= deadline)
            return false;
    }
}
