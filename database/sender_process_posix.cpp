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
#include "sender_life.h"
#include "sender_notices.h"
#include "watchdog.h"
#include "watched_send.h"

static pid_t sender = -1;
static int end_pipe = -1; // the command's end: fixtures' lines, then "end" or the pipe closed
static pid_t command = -1;
static int notice_pipe = -1; // the sender's standard error, read by the command
static notice_buffer notices;
static const char *sender_path;
static const char *sender_connection;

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

// A fork of the command, with the connection in its memory: never on a command line.
static int launch_sender(char *reason, size_t capacity)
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
        sender_starts_down(life_down());
        int code = follow_run_watched(sender_path, sender_connection, run_ended);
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
    life_launched();
    return 0;
}

int start_sender(const char *record_path, const char *connection, char *reason, size_t capacity)
{
    sender_path = record_path;
    sender_connection = connection;
    life_begin(record_path);
    return launch_sender(reason, capacity);
}

int sender_arguments(int, char **, const char **, const char **, char *, size_t)
{
    return 0; // the sender is a fork: nothing of it on a command line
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

// The sender has closed its end: it is reaped and its pipes closed. `status` its wait status.
static int reap_sender(void)
{
    int status = 0;
    while (waitpid(sender, &status, 0) < 0 && errno == EINTR) {
    }
    close(notice_pipe);
    notice_pipe = -1;
    if (end_pipe >= 0)
        close(end_pipe);
    end_pipe = -1;
    sender = -1;
    return status;
}

// How the sender ended, in the words of its notice; whether its watchdog ended it.
static bool describe_end(int status, char *how, size_t capacity)
{
    if (WIFSIGNALED(status))
        snprintf(how, capacity, "ended by signal %d (%s)", WTERMSIG(status), strsignal(WTERMSIG(status)));
    else
        snprintf(how, capacity, "ended with exit code %d", WEXITSTATUS(status));
    return WIFEXITED(status) && WEXITSTATUS(status) == WATCHDOG_EXIT;
}

bool sender_notice(char *line, size_t capacity)
{
    if (life_take_notice(line, capacity))
        return true;
    if (sender < 0) {
        char reason[NOTICE_BUFFER];
        if (sender_path != NULL && life_restart_due() && launch_sender(reason, sizeof reason) != 0)
            life_ended(reason, false);
        return false;
    }
    if (!take_notice(&notices, false, line, capacity)) {
        bool open = read_notices();
        if (!take_notice(&notices, !open, line, capacity)) {
            if (open)
                return false;
            // Died before the run ended: said once, started again after a pause.
            char how[128];
            bool hung = describe_end(reap_sender(), how, sizeof how);
            life_ended(how, hung);
            return life_take_notice(line, capacity);
        }
    }
    life_passed_on(line);
    return true;
}

// Passes every notice read so far on to standard error; false once the sender closed its end.
static bool pass_notices_on(void)
{
    bool open = notice_pipe >= 0 && read_notices();
    char line[NOTICE_BUFFER];
    while (life_take_notice(line, sizeof line) || take_notice(&notices, !open, line, sizeof line)) {
        life_passed_on(line);
        fprintf(stderr, "%s\n", line);
    }
    fflush(stderr);
    return open;
}

long tell_sender(const char *bytes, size_t length)
{
    if (sender_path == NULL)
        return -1;
    if (sender < 0)
        return 0; // to be started again: the port's latest state waits, as for a full pipe
    ssize_t n = write(end_pipe, bytes, length);
    if (n >= 0)
        return (long)n;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
}

void finish_sender(unsigned wait_ms)
{
    if (sender_path == NULL)
        return;
    pass_notices_on();
    char reason[NOTICE_BUFFER];
    // One that died is started again at once: its last try is the run's end line.
    if (sender < 0 && launch_sender(reason, sizeof reason) != 0) {
        life_say_end(reason);
        sender_path = NULL;
        return;
    }
    // After a line the pipe took only part of, the line end makes that one a line the sender
    // drops; a full pipe still ends the run, as it closes.
    static const char END[] = "\nend\n";
    signal(SIGPIPE, SIG_IGN); // a sender that died already
    while (write(end_pipe, END, sizeof END - 1) < 0 && errno == EINTR) {
    }
    close(end_pipe);
    end_pipe = -1;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Notices wake the wait early: the time is taken from the clock.
    long long deadline_ms = (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000 + wait_ms;
    for (;;) {
        if (!pass_notices_on()) {
            int status = reap_sender();
            // 0 and 1 are the sender's own end, its line said.
            if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) {
                char how[128], why[160];
                if (describe_end(status, how, sizeof how))
                    snprintf(why, sizeof why, "no answer from the database in %d s", (int)DATABASE_ANSWER_MS / 1000);
                else
                    snprintf(why, sizeof why, "the sender %s", how);
                life_say_end(why);
            }
            break;
        }
        clock_gettime(CLOCK_MONOTONIC, &now);
        if ((long long)now.tv_sec * 1000 + now.tv_nsec / 1000000 >= deadline_ms) {
            kill(sender, SIGKILL);
            reap_sender();
            char why[128];
            snprintf(why, sizeof why, "the sender did not finish in %u s", wait_ms / 1000);
            life_say_end(why);
            break;
        }
        struct pollfd p = {notice_pipe, POLLIN, 0};
        poll(&p, 1, 20);
    }
    sender_path = NULL;
}
