#include "sender_process.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "sender.h"

static pid_t sender = -1;
static int end_pipe = -1; // the command's end: a byte, or the pipe closed
static pid_t command = -1;

// In the sender: whether the run is over (its end said, or the command gone), waiting at most
// `wait_ms`; the command is looked for every second, for the ports' processes hold the pipe too.
static bool run_ended(uint32_t wait_ms)
{
    for (;;) {
        if (getppid() != command)
            return true;
        uint32_t slice = wait_ms > 1000 ? 1000 : wait_ms;
        struct pollfd p = {end_pipe, POLLIN, 0};
        int n = poll(&p, 1, (int)slice);
        if (n > 0)
            return true;
        if (n < 0 && errno != EINTR)
            return true;
        wait_ms -= slice;
        if (wait_ms == 0)
            return false;
    }
}

int start_sender(const char *record_path, const char *connection, char *reason, size_t capacity)
{
    int ends[2];
    if (pipe(ends) != 0) {
        snprintf(reason, capacity, "cannot start the database's sender: %s", strerror(errno));
        return -1;
    }
    fflush(stdout);
    fflush(stderr);
    command = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        snprintf(reason, capacity, "cannot start the database's sender: %s", strerror(errno));
        close(ends[0]);
        close(ends[1]);
        return -1;
    }
    if (pid == 0) {
        // The command passes its stops on; the sender ends with the run, whatever stopped it.
        signal(SIGINT, SIG_IGN);
        signal(SIGHUP, SIG_IGN);
        signal(SIGTERM, SIG_IGN);
        signal(SIGPIPE, SIG_IGN);
        close(ends[1]);
        end_pipe = ends[0];
        int code = follow_record_file(record_path, connection, run_ended);
        fflush(stderr);
        _exit(code);
    }
    close(ends[0]);
    end_pipe = ends[1];
    sender = pid;
    return 0;
}

void finish_sender(unsigned wait_ms)
{
    if (sender < 0)
        return;
    char end = 'e';
    signal(SIGPIPE, SIG_IGN); // a sender that died already
    while (write(end_pipe, &end, 1) < 0 && errno == EINTR) {
    }
    close(end_pipe);
    struct timespec step = {0, 20000000L};
    for (unsigned waited = 0;; waited += 20) {
        int status = 0;
        pid_t done = waitpid(sender, &status, WNOHANG);
        if (done == sender || (done < 0 && errno != EINTR))
            break;
        if (waited >= wait_ms) {
            fprintf(stderr, "database: the sender did not finish in %u s: the records it had not sent wait in the "
                            "record file for the next run\n", wait_ms / 1000);
            kill(sender, SIGKILL);
            waitpid(sender, &status, 0);
            break;
        }
        nanosleep(&step, NULL);
    }
    sender = -1;
}
