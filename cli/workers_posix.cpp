// The ports' processes on Linux (workers.h): each forked from the command, its standard output
// the trace pipe, its standard input the pipe the image comes down; stops go to it as signals
// (stops_posix.cpp).
#include "workers.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "port_report.h"
#include "port_worker.h"

// A port's process is forked, and goes from there to run_port_worker: it never starts from main.
bool take_worker_arguments(int *, char **, int *, intptr_t *)
{
    return false;
}

// All `length` bytes read from `fd`, or written to it; false when its other end closed or it
// failed first.
static bool move_whole(int fd, void *bytes, size_t length, bool reading)
{
    char *next = (char *)bytes;
    while (length > 0) {
        ssize_t n = reading ? read(fd, next, length) : write(fd, next, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        next += n;
        length -= (size_t)n;
    }
    return true;
}

bool read_from_command(void *bytes, size_t length)
{
    return move_whole(STDIN_FILENO, bytes, length, true);
}

bool send_to_command(intptr_t channel, const void *bytes, size_t length)
{
    ssize_t n;
    do
        n = write((int)channel, bytes, length);
    while (n < 0 && errno == EINTR);
    return !(n < 0 && errno == EPIPE);
}

// A port's process as the command holds it: the process and its pipes' ends.
struct worker_process {
    pid_t pid;
    int fds[2]; // WORKER_TRACE, WORKER_REPORT; -1 once ended
    short ready[2];
    // The port's settings before its process started, put back if that process is killed (it
    // puts them back itself otherwise).
    const char *port_path;
    bool settings_known;
    struct termios settings;
};

static int open_port_settings(const char *path)
{
    int fd;
    do
        fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd;
}

static void note_port_settings(worker_process *w, const char *path)
{
    w->port_path = path;
    w->settings_known = false;
    int fd = open_port_settings(path);
    if (fd < 0)
        return;
    w->settings_known = tcgetattr(fd, &w->settings) == 0;
    close(fd);
}

static void put_port_settings_back(const worker_process *w)
{
    if (!w->settings_known)
        return;
    int fd = open_port_settings(w->port_path);
    if (fd < 0)
        return;
    tcsetattr(fd, TCSANOW, &w->settings);
    close(fd);
}

static worker_process workers[MAX_PORTS];

static void close_fd(int *fd)
{
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

void prepare_workers(void)
{
    signal(SIGPIPE, SIG_IGN);
    for (int i = 0; i < MAX_PORTS; i++) {
        workers[i].pid = -1;
        workers[i].fds[0] = workers[i].fds[1] = -1;
    }
}

// The port's process reads the image before anything else: each write waits at most until it
// has read what the pipe holds.
static bool send_image(int fd, const uint8_t *image, int32_t image_size)
{
    uint32_t length = (uint32_t)image_size;
    return move_whole(fd, &length, IMAGE_LENGTH_BYTES, false) && move_whole(fd, (void *)image, length, false);
}

static void close_pipes(int pipes[][2], int count)
{
    for (int k = 0; k < count; k++) {
        close_fd(&pipes[k][0]);
        close_fd(&pipes[k][1]);
    }
}

int start_worker(const cli_options *o, int index, const uint8_t *image, int32_t image_size, FILE *log, char *reason,
                 size_t capacity)
{
    enum { TRACE_PIPE, REPORT_PIPE, IMAGE_PIPE, PIPES };
    int pipes[PIPES][2];
    for (int k = 0; k < PIPES; k++) {
        if (pipe2(pipes[k], O_CLOEXEC) == 0)
            continue;
        snprintf(reason, capacity, "cannot start its process: %s", strerror(errno));
        close_pipes(pipes, k);
        return -1;
    }
    note_port_settings(&workers[index], o->ports[index]);
    fflush(NULL);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        // The port must not outlive the command: when it dies, this process is told to stop
        // (the signal waits, blocked, for the port's handler). It may have died already.
        if (prctl(PR_SET_PDEATHSIG, SIGUSR2) != 0 || getppid() != parent)
            _exit(EXIT_INTERRUPTED);
        for (int i = 0; i < index; i++) {
            close_fd(&workers[i].fds[WORKER_TRACE]);
            close_fd(&workers[i].fds[WORKER_REPORT]);
        }
        if (log != NULL)
            close(fileno(log));
        close(pipes[TRACE_PIPE][0]);
        close(pipes[REPORT_PIPE][0]);
        close(pipes[IMAGE_PIPE][1]);
        if (dup2(pipes[TRACE_PIPE][1], STDOUT_FILENO) < 0 || dup2(pipes[IMAGE_PIPE][0], STDIN_FILENO) < 0)
            _exit(EXIT_PORT_ERROR);
        close(pipes[TRACE_PIPE][1]);
        close(pipes[IMAGE_PIPE][0]);
        setvbuf(stdout, NULL, _IOLBF, 0);
        int code = run_port_worker(o, index, pipes[REPORT_PIPE][1]);
        fflush(stdout);
        _exit(code);
    }
    int error = errno;
    close_fd(&pipes[TRACE_PIPE][1]);
    close_fd(&pipes[REPORT_PIPE][1]);
    close_fd(&pipes[IMAGE_PIPE][0]);
    if (pid > 0 && !send_image(pipes[IMAGE_PIPE][1], image, image_size)) {
        error = errno;
        kill(pid, SIGKILL);
        while (waitpid(pid, NULL, 0) < 0 && errno == EINTR) {
        }
        pid = -1;
    }
    close_fd(&pipes[IMAGE_PIPE][1]);
    if (pid < 0) {
        snprintf(reason, capacity, "cannot start its process: %s", strerror(error));
        close_pipes(pipes, PIPES);
        return -1;
    }
    worker_process *w = &workers[index];
    w->pid = pid;
    w->fds[WORKER_TRACE] = pipes[TRACE_PIPE][0];
    w->fds[WORKER_REPORT] = pipes[REPORT_PIPE][0];
    fcntl(w->fds[WORKER_TRACE], F_SETFL, O_NONBLOCK);
    fcntl(w->fds[WORKER_REPORT], F_SETFL, O_NONBLOCK);
    return 0;
}

bool worker_stream_open(int index, int stream)
{
    return workers[index].fds[stream] >= 0;
}

bool worker_started(int index)
{
    return workers[index].pid > 0;
}

void wait_for_workers(int count, uint32_t wait_ms)
{
    struct pollfd fds[2 * MAX_PORTS];
    short *ready[2 * MAX_PORTS];
    int n = 0;
    for (int i = 0; i < count; i++)
        for (int s = 0; s < 2; s++) {
            workers[i].ready[s] = 0;
            if (workers[i].fds[s] >= 0) {
                fds[n] = {workers[i].fds[s], POLLIN, 0};
                ready[n++] = &workers[i].ready[s];
            }
        }
    if (poll(fds, (nfds_t)n, (int)wait_ms) <= 0)
        return;
    for (int k = 0; k < n; k++)
        *ready[k] = fds[k].revents;
}

long read_worker(int index, int stream, void *buffer, size_t capacity)
{
    worker_process *w = &workers[index];
    if (w->fds[stream] < 0 || w->ready[stream] == 0)
        return -1;
    w->ready[stream] = 0;
    ssize_t n = read(w->fds[stream], buffer, capacity);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return -1;
    if (n <= 0) {
        close_fd(&w->fds[stream]);
        return 0;
    }
    return (long)n;
}

// Ctrl-C on a terminal reaches every process of the group; a signal sent to this one alone is
// passed on, so each port is closed and put back by its own process.
void order_worker(int index, int order, bool continuous)
{
    if (workers[index].pid <= 0)
        return;
    int signal_number = SIGKILL;
    if (order == ORDER_FINISH)
        signal_number = SIGUSR1;
    else if (order == ORDER_STOP)
        signal_number = continuous ? SIGUSR2 : SIGINT;
    kill(workers[index].pid, signal_number);
}

bool reap_worker(int index, char *text, size_t capacity)
{
    int status = 0;
    while (waitpid(workers[index].pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) {
        put_port_settings_back(&workers[index]);
        snprintf(text, capacity, "the port's process ended by signal %d (%s)", WTERMSIG(status),
                 strsignal(WTERMSIG(status)));
        return true;
    }
    snprintf(text, capacity, "the port's process ended (exit %d) without a report", WEXITSTATUS(status));
    return false;
}

void workers_done(void)
{
}
