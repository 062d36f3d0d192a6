#include "sender_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "run_end.h"
#include "sender.h"
#include "sender_notices.h"

static pid_t sender = -1;
static int end_pipe = -1; // the command's end: fixtures' lines, then "end" or the pipe closed
static pid_t command = -1;
static int notice_pipe = -1; // the sender's standard error, read by the command
static notice_buffer notices;

// In the sender: whether the run is over (its end said, or the command gone), waiting at most
// `wait_ms` and taking the command's lines meanwhile; the command is looked for every second,
// for the ports' processes hold the pipe too.
static bool run_ended(uint32_t wait_ms)
{
    for (;;) {
        if (getppid() != command)
            return true;
        uint32_t slice = wait_ms > 1000 ? 1000 : wait_ms;
        if (standard_input_ended(slice))
            return true;
        wait_ms -= slice;
        if (wait_ms == 0)
            return false;
    }
}

int start_sender(const char *record_path, const char *connection, char *reason, size_t capacity)
{
    int ends[2], notes[2];
    if (pipe(ends) != 0) {
        snprintf(reason, capacity, "cannot start the database's sender: %s", strerror(errno));
        return -1;
    }
    if (pipe2(notes, O_CLOEXEC) != 0) {
        snprintf(reason, capacity, "cannot start the database's sender: %s", strerror(errno));
        close(ends[0]);
        close(ends[1]);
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
        close(notes[0]);
        close(notes[1]);
        return -1;
    }
    if (pid == 0) {
        // The command passes its stops on; the sender ends with the run, whatever stopped it.
        signal(SIGINT, SIG_IGN);
        signal(SIGHUP, SIG_IGN);
        signal(SIGTERM, SIG_IGN);
        signal(SIGPIPE, SIG_IGN);
        close(ends[1]);
        if (dup2(ends[0], STDIN_FILENO) >= 0)
            close(ends[0]);
        close(notes[0]);
        if (dup2(notes[1], STDERR_FILENO) >= 0) // not close-on-exec: the sender never execs anyway
            close(notes[1]);
        int code = follow_record_file(record_path, connection, run_ended);
        fflush(stderr);
        _exit(code);
    }
    close(ends[0]);
    end_pipe = ends[1];
    // The command never waits for the sender: a full pipe drops the line (fixture_state.h).
    fcntl(end_pipe, F_SETFL, fcntl(end_pipe, F_GETFL) | O_NONBLOCK);
    close(notes[1]);
    notice_pipe = notes[0];
    fcntl(notice_pipe, F_SETFL, fcntl(notice_pipe, F_GETFL) | O_NONBLOCK);
    notices.used = 0;
    sender = pid;
    return 0;
}

// Reads what the sender has written so far: false once it has closed its end.
static bool read_notices(void)
{
    for (;;) {
        size_t room = 0;
        char *at = notice_room(&notices, &room);
        if (room == 0)
            return true;
        ssize_t n = read(notice_pipe, at, room);
        if (n > 0) {
            notices.used += (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

bool sender_notice(char *line, size_t capacity)
{
    if (notice_pipe < 0)
        return false;
    if (!take_notice(&notices, false, line, capacity)) {
        read_notices();
        return take_notice(&notices, false, line, capacity);
    }
    return true;
}

// Passes every notice read so far on to standard error; false once the sender closed its end.
static bool pass_notices_on(void)
{
    bool open = notice_pipe >= 0 && read_notices();
    char line[NOTICE_BUFFER];
    while (take_notice(&notices, !open, line, sizeof line))
        fprintf(stderr, "%s\n", line);
    fflush(stderr);
    return open;
}

long tell_sender(const char *bytes, size_t length)
{
    if (sender < 0)
        return -1;
    ssize_t n = write(end_pipe, bytes, length);
    if (n >= 0)
        return (long)n;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
}

void finish_sender(unsigned wait_ms)
{
    if (sender < 0)
        return;
    // After a line the pipe took only part of, the line end makes that one a line the sender
    // drops; a full pipe still ends the run, as it closes.
    static const char END[] = "\nend\n";
    signal(SIGPIPE, SIG_IGN); // a sender that died already
    while (write(end_pipe, END, sizeof END - 1) < 0 && errno == EINTR) {
    }
    close(end_pipe);
    struct timespec step = {0, 20000000L}, now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Notices wake the wait early: the time is taken from the clock.
    long long deadline_ms = (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000 + wait_ms;
    for (;;) {
        int status = 0;
        bool open = pass_notices_on();
        pid_t done = open ? 0 : waitpid(sender, &status, WNOHANG);
        if (done == sender || (done < 0 && errno != EINTR))
            break;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if ((long long)now.tv_sec * 1000 + now.tv_nsec / 1000000 >= deadline_ms) {
            fprintf(stderr, "database: the sender did not finish in %u s: the records it had not sent wait in the "
                            "record file for the next run\n", wait_ms / 1000);
            kill(sender, SIGKILL);
            waitpid(sender, &status, 0);
            break;
        }
        if (open) {
            struct pollfd p = {notice_pipe, POLLIN, 0};
            poll(&p, 1, 20);
        } else {
            nanosleep(&step, NULL);
        }
    }
    pass_notices_on();
    close(notice_pipe);
    notice_pipe = -1;
    sender = -1;
}
