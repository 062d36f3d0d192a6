// The command line's operating system on Linux (cli_host.h): fork, pipes and signals; termios
// ports held for this process alone; the built-in image as a byte array.
#include "cli_host.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <math.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "embedded_image.h"
#include "firmware_file.h"
#include "port_list_posix.h"
#include "port_posix.h"
#include "record.h"
#include "run_ports.h"

enum {
    DEFAULT_COLUMNS = 80,
    HOST_LINE_CAPACITY = 512 // a live line's longest (progress_view.cpp's LINE_CAPACITY)
};

bool standard_streams_ready(void)
{
    // A descriptor 0 or 2 that came closed would be taken by the next file opened (the log), and
    // whatever went to it would land there. A closed standard output would lose the summary.
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        if (fd == STDOUT_FILENO) {
            fprintf(stderr, "firmware-update: standard output is closed: the summary would be lost\n");
            return false;
        }
        if (open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd)
            return false;
    }
    return true;
}

bool is_terminal(FILE *to)
{
    if (!isatty(fileno(to)))
        return false;
    const char *term = getenv("TERM");
    return term != NULL && strcmp(term, "dumb") != 0;
}

int terminal_columns(void)
{
    struct winsize ws;
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1)
        return ws.ws_col;
    return DEFAULT_COLUMNS;
}

void draw_live_rows(const char *const *rows, int count, int drawn_before)
{
    // The ports' rows, the totals and the records that wait for the database.
    static char screen[(MAX_PORTS + 2) * (HOST_LINE_CAPACITY + 8) + 16];
    size_t used = 0;
    if (drawn_before > 0)
        used += (size_t)snprintf(screen, sizeof screen, "\033[%dA", drawn_before);
    for (int i = 0; i < count; i++) {
        int n = snprintf(screen + used, sizeof screen - used, "\r%s\033[K\n", rows[i]);
        if (n < 0 || (size_t)n >= sizeof screen - used)
            break;
        used += (size_t)n;
    }
    fwrite(screen, 1, used, stderr);
    fflush(stderr);
}

void erase_live_rows(int drawn)
{
    fprintf(stderr, "\033[%dA\r\033[J", drawn);
    fflush(stderr);
}

const usage_words *host_usage_words(void)
{
    static const usage_words words = {
        "a tty or pseudo-terminal: /dev/ttyUSB0, /dev/ttyACM0,\n/dev/serial/by-id/usb-FTDI_... (a name that stays with its adapter)",
        "list the serial ports present, with their /dev/serial/by-id names",
        "Ctrl-C, SIGTERM, SIGHUP",
        "a second Ctrl-C or SIGTERM, or SIGHUP"};
    return &words;
}

int print_port_list(void)
{
    static listed_port ports[LISTED_PORTS_CAPACITY];
    int count = list_serial_ports(ports, LISTED_PORTS_CAPACITY);
    for (int i = 0; i < count; i++) {
        fputs(ports[i].device, stdout);
        for (int a = 0; a < ports[i].aliases; a++)
            printf("  %s", ports[i].by_id[a]);
        fputc('\n', stdout);
    }
    return EXIT_VERIFIED;
}

const uint8_t *built_in_image(size_t *length, char *, size_t)
{
    *length = (size_t)embedded_image_length;
    return embedded_image;
}

// Opened without waiting, so that a FIFO or a device with nobody on its other end is refused
// instead of blocking the command for ever.
uint8_t *read_whole_file(const char *path, size_t *length, char *reason, size_t capacity)
{
    *length = 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        snprintf(reason, capacity, "%s: %s", path, strerror(errno));
        return NULL;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        snprintf(reason, capacity, "%s: not a regular file", path);
        close(fd);
        return NULL;
    }
    if (st.st_size > FIRMWARE_FILE_MAX_SIZE) {
        snprintf(reason, capacity, "%s: the file is %lld bytes, more than any firmware file (%d MiB at most)", path,
                 (long long)st.st_size, FIRMWARE_FILE_MAX_SIZE / (1024 * 1024));
        close(fd);
        return NULL;
    }
    size_t size = (size_t)st.st_size;
    uint8_t *bytes = (uint8_t *)malloc(size > 0 ? size : 1);
    size_t got = 0;
    while (bytes != NULL && got < size) {
        ssize_t n = read(fd, bytes + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    close(fd);
    if (bytes == NULL || got != size) {
        snprintf(reason, capacity, "%s: cannot read it whole", path);
        free(bytes);
        return NULL;
    }
    *length = size;
    return bytes;
}

bool identify_file(const char *path, file_id *id)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return false;
    id->device = (uint64_t)st.st_dev;
    id->node = (uint64_t)st.st_ino;
    return true;
}

bool full_path(const char *path, char *out, size_t capacity)
{
    char real[PATH_MAX];
    if (realpath(path, real) == NULL)
        return false;
    return (size_t)snprintf(out, capacity, "%s", real) < capacity;
}

const char *last_separator(const char *path)
{
    return strrchr(path, '/');
}

// A port's process is forked: it never starts from main.
bool take_worker_arguments(int *, char **, int *, intptr_t *)
{
    return false;
}

uint8_t *take_worker_image(int32_t *size, char *reason, size_t capacity)
{
    *size = 0;
    snprintf(reason, capacity, "a port's process is forked with the command's image");
    return NULL;
}

// Names are bytes here, passed on as they were typed.
void arguments_in_utf8(int *, char ***)
{
}

FILE *open_log_file(const char *path)
{
    return fopen(path, "we");
}

bool same_file_name(const char *a, const char *b)
{
    return strcmp(a, b) == 0;
}

// Any path may be a tty: one that is not is refused when its process opens it.
bool port_name_usable(const char *, char *, size_t)
{
    return true;
}

port_handle open_update_port(const char *path, char *reason, size_t capacity)
{
    return open_posix_port(path, LINE_BAUD_RATE, READ_END_FRAME, reason, capacity);
}

void close_update_port(port_handle port)
{
    close_posix_port(port);
}

int port_failure(port_handle port, char *what, size_t capacity)
{
    int error = posix_port_error(port);
    if (error == 0)
        return PORT_WORKS;
    snprintf(what, capacity, "%s", strerror(error));
    return error == EIO || error == ENXIO || error == ENODEV ? PORT_GONE : PORT_FAILED;
}

const char *port_notice(port_handle port, const char *)
{
    return posix_port_notice(port);
}

int port_other_users(const char *path, char *out, size_t capacity)
{
    return port_users(path, out, capacity);
}

static volatile sig_atomic_t stop_requested;
static volatile sig_atomic_t finish_requested;

static void on_stop_signal(int)
{
    stop_requested = 1;
}

static void on_finish_signal(int)
{
    finish_requested = 1;
}

// Seen after the current poll, which waits 300 ms at most. With --continuous the command
// passes Ctrl-C on as SIGUSR1 (finish) or SIGUSR2 (stop now), counting the presses; the
// terminal's own SIGINT to the whole group is left to it, and a SIGTERM sent to the whole
// group (timeout, pkill, a service manager) asks this process what it asks the command: to
// finish the unit. SIGUSR2 is also what the death of the command sends.
void catch_port_stops(bool continuous)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop_signal;
    // Calls that a stop would otherwise cut short (a trace line into a full pipe, a record's
    // lock) go on; the engine's polls and sleeps end early all the same, as the kernel never
    // restarts those.
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGHUP, &sa, NULL);
    sigaction(SIGUSR2, &sa, NULL);
    if (continuous) {
        signal(SIGINT, SIG_IGN);
        sa.sa_handler = on_finish_signal;
        sigaction(SIGUSR1, &sa, NULL);
        sigaction(SIGTERM, &sa, NULL);
    } else {
        sigaction(SIGINT, &sa, NULL);
        sigaction(SIGTERM, &sa, NULL);
    }
    signal(SIGPIPE, SIG_IGN);
    // The command started this process with them blocked, so none could come before the handler.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, NULL);
}

bool port_stop_requested(void)
{
    return stop_requested != 0;
}

bool port_finish_requested(void)
{
    return finish_requested != 0;
}

bool send_to_command(intptr_t channel, const void *bytes, size_t length)
{
    ssize_t n;
    do
        n = write((int)channel, bytes, length);
    while (n < 0 && errno == EINTR);
    return !(n < 0 && errno == EPIPE);
}

struct worker {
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

static void note_port_settings(worker *w, const char *path)
{
    w->port_path = path;
    w->settings_known = false;
    int fd = open_port_settings(path);
    if (fd < 0)
        return;
    w->settings_known = tcgetattr(fd, &w->settings) == 0;
    close(fd);
}

static void put_port_settings_back(const worker *w)
{
    if (!w->settings_known)
        return;
    int fd = open_port_settings(w->port_path);
    if (fd < 0)
        return;
    tcsetattr(fd, TCSANOW, &w->settings);
    close(fd);
}

static worker workers[MAX_PORTS];
static sigset_t mask_before;
static volatile sig_atomic_t interrupted; // Ctrl-C and SIGTERM, counted; SIGHUP counts as two

static void on_interrupt(int signal_number)
{
    interrupted = signal_number == SIGHUP ? 2 : interrupted + 1;
}

static void close_fd(int *fd)
{
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

void prepare_workers(void)
{
    // Blocked until each port's process has its handler, and this one its own.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGHUP);
    sigaddset(&stops, SIGUSR1);
    sigaddset(&stops, SIGUSR2);
    sigprocmask(SIG_BLOCK, &stops, &mask_before);
    signal(SIGPIPE, SIG_IGN);
    for (int i = 0; i < MAX_PORTS; i++) {
        workers[i].pid = -1;
        workers[i].fds[0] = workers[i].fds[1] = -1;
    }
}

int start_worker(const cli_options *o, int index, uint8_t *image, int32_t image_size, FILE *log, char *reason,
                 size_t capacity)
{
    int trace_pipe[2], report_pipe[2];
    if (pipe2(trace_pipe, O_CLOEXEC) != 0) {
        snprintf(reason, capacity, "cannot start its process: %s", strerror(errno));
        return -1;
    }
    if (pipe2(report_pipe, O_CLOEXEC) != 0) {
        snprintf(reason, capacity, "cannot start its process: %s", strerror(errno));
        close(trace_pipe[0]);
        close(trace_pipe[1]);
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
        close(trace_pipe[0]);
        close(report_pipe[0]);
        if (dup2(trace_pipe[1], STDOUT_FILENO) < 0)
            _exit(EXIT_PORT_ERROR);
        close(trace_pipe[1]);
        setvbuf(stdout, NULL, _IOLBF, 0);
        int code = run_port_worker(o, index, image, image_size, report_pipe[1]);
        fflush(stdout);
        _exit(code);
    }
    int error = errno;
    close(trace_pipe[1]);
    close(report_pipe[1]);
    if (pid < 0) {
        snprintf(reason, capacity, "cannot start its process: %s", strerror(error));
        close(trace_pipe[0]);
        close(report_pipe[0]);
        return -1;
    }
    worker *w = &workers[index];
    w->pid = pid;
    w->fds[WORKER_TRACE] = trace_pipe[0];
    w->fds[WORKER_REPORT] = report_pipe[0];
    fcntl(w->fds[WORKER_TRACE], F_SETFL, O_NONBLOCK);
    fcntl(w->fds[WORKER_REPORT], F_SETFL, O_NONBLOCK);
    return 0;
}

void catch_command_stops(void)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_interrupt;
    sa.sa_flags = SA_RESTART; // as in catch_port_stops: a summary or record being written goes on
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGHUP, &sa, NULL);
    sigprocmask(SIG_SETMASK, &mask_before, NULL);
}

int command_stops(void)
{
    return interrupted;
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
    worker *w = &workers[index];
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

void utc_time_text(char *out, size_t capacity)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm t;
    gmtime_r(&ts.tv_sec, &t);
    char seconds[40];
    strftime(seconds, sizeof seconds, "%Y-%m-%dT%H:%M:%S", &t);
    unsigned milliseconds = (unsigned)(ts.tv_nsec / 1000000) % 1000u;
    snprintf(out, capacity, "%.24s.%03uZ", seconds, milliseconds);
}

void host_name(char *out, size_t capacity)
{
    if (capacity == 0)
        return;
    if (gethostname(out, capacity) != 0)
        out[0] = '\0';
    out[capacity - 1] = '\0';
}

void look_up_port_adapter(const char *path, adapter_info *out)
{
    look_up_adapter(path, out);
}

void workers_done(void)
{
}
