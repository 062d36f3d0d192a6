#include "run_end.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

bool standard_input_ended(uint32_t wait_ms)
{
    struct pollfd p = {STDIN_FILENO, POLLIN, 0};
    int n = poll(&p, 1, (int)wait_ms);
    return n > 0 || (n < 0 && errno != EINTR);
}
