// The ports' processes on Windows (workers.h): this executable started again with --port-worker.
// Its standard output is the trace pipe; its standard input brings the image, then the
// command's orders (a byte each, the pipe's end when the command is gone: stops_win32.cpp); its
// reports go up an inherited pipe.
#include "workers.h"

#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <string.h>

#include <windows.h>

#include "console_win32.h"
#include "exit_status_win32.h"
#include "port_report.h"
#include "system_error_win32.h"
#include "utf8_win32.h"

enum {
    WAIT_STEP_MS = 5,  // between looks at the workers' pipes
    ORDERS_ROOM = 4096 // the orders pipe's room beyond the image: a byte an order
};

bool send_to_command(intptr_t channel, const void *bytes, size_t length)
{
    DWORD written = 0;
    return WriteFile((HANDLE)channel, bytes, (DWORD)length, &written, NULL) && written == length;
}

bool take_worker_arguments(int *argc, char **argv, int *index, intptr_t *channel)
{
    if (*argc < 4 || strcmp(argv[1], "--port-worker") != 0)
        return false;
    *index = atoi(argv[2]);
    *channel = (intptr_t)_strtoui64(argv[3], NULL, 10);
    for (int i = 4; i <= *argc; i++)
        argv[i - 3] = argv[i];
    *argc -= 3;
    // The trace with line ends as on Linux: the command splits it into lines. Windows has no
    // line buffering, and unbuffered each piece of a line is a write to the pipe of its own,
    // which under Wine added 2.8 ms to every block (the engine traces a block in three pieces):
    // the trace is buffered, and the worker sends it up after each poll.
    static char trace_buffer[16384];
    _setmode(_fileno(stdout), _O_BINARY);
    setvbuf(stdout, trace_buffer, _IOFBF, sizeof trace_buffer);
    return true;
}

// All `length` bytes read from `pipe`, or written to it; false when its other end closed or it
// failed first.
static bool move_whole(HANDLE pipe, void *bytes, size_t length, bool reading)
{
    uint8_t *next = (uint8_t *)bytes;
    for (size_t done = 0; done < length;) {
        DWORD n = 0, rest = (DWORD)(length - done);
        BOOL moved = reading ? ReadFile(pipe, next + done, rest, &n, NULL) : WriteFile(pipe, next + done, rest, &n, NULL);
        if (!moved || n == 0)
            return false;
        done += n;
    }
    return true;
}

bool read_from_command(void *bytes, size_t length)
{
    return move_whole(GetStdHandle(STD_INPUT_HANDLE), bytes, length, true);
}

static bool send_image(HANDLE to, const uint8_t *image, int32_t image_size)
{
    uint32_t length = (uint32_t)image_size;
    return move_whole(to, &length, IMAGE_LENGTH_BYTES, false) && move_whole(to, (void *)image, length, false);
}

// A port's process as the command holds it: the process and its pipes' ends.
struct worker_process {
    HANDLE process;
    HANDLE streams[2]; // WORKER_TRACE, WORKER_REPORT; null once ended
    HANDLE orders;
    bool killed;
    bool started; // stays true once reaped (its handle closed): the port had a process
};

static worker_process workers[MAX_PORTS];

void prepare_workers(void)
{
    memset(workers, 0, sizeof workers);
}

static void close_handle(HANDLE *h)
{
    if (*h != NULL)
        CloseHandle(*h);
    *h = NULL;
}

// A pipe whose one end (`inherited_end`: 0 read, 1 write) the worker inherits; `size` bytes
// fit in it before a write waits for the reader (0: the system's default).
static bool make_pipe(HANDLE ends[2], int inherited_end, DWORD size)
{
    SECURITY_ATTRIBUTES sa;
    sa.nLength = sizeof sa;
    sa.lpSecurityDescriptor = NULL;
    sa.bInheritHandle = FALSE;
    if (!CreatePipe(&ends[0], &ends[1], &sa, size))
        return false;
    SetHandleInformation(ends[inherited_end], HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    return true;
}

// This program's arguments as they were given, after its own name.
static const wchar_t *arguments_after_name(void)
{
    const wchar_t *line = GetCommandLineW();
    if (*line == L'"') {
        line++;
        while (*line != L'\0' && *line != L'"')
            line++;
        if (*line == L'"')
            line++;
    } else {
        while (*line != L'\0' && *line != L' ' && *line != L'\t')
            line++;
    }
    while (*line == L' ' || *line == L'\t')
        line++;
    return line;
}

// The port's process gets the command's arguments as they were typed (wide: names in any script
// pass whole) and the image the command read, never its path: a file replaced meanwhile would
// give each port other bytes than the records name.
int start_worker(const cli_options *, int index, const uint8_t *image, int32_t image_size, FILE *, char *reason,
                 size_t capacity)
{
    static wchar_t program[MAX_PATH];
    static wchar_t line[WIDE_TEXT_CAPACITY];
    static HANDLE error_out;
    char why[SYSTEM_ERROR_CAPACITY];
    DWORD program_length = GetModuleFileNameW(NULL, program, MAX_PATH);
    if (program_length == 0 || program_length >= MAX_PATH) {
        snprintf(reason, capacity, "cannot start its process: the program's own path is too long");
        return -1;
    }
    if (error_out == NULL &&
        !DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_ERROR_HANDLE), GetCurrentProcess(), &error_out, 0, TRUE,
                         DUPLICATE_SAME_ACCESS))
        error_out = NULL;
    HANDLE trace_pipe[2] = {NULL, NULL}, report_pipe[2] = {NULL, NULL}, orders_pipe[2] = {NULL, NULL};
    DWORD orders_size = (DWORD)image_size + IMAGE_LENGTH_BYTES + ORDERS_ROOM;
    if (!make_pipe(trace_pipe, 1, 0) || !make_pipe(report_pipe, 1, 0) || !make_pipe(orders_pipe, 0, orders_size)) {
        system_error_text(GetLastError(), why, sizeof why);
        snprintf(reason, capacity, "cannot start its process: %s", why);
        for (int k = 0; k < 2; k++) {
            close_handle(&trace_pipe[k]);
            close_handle(&report_pipe[k]);
            close_handle(&orders_pipe[k]);
        }
        return -1;
    }
    int n = _snwprintf(line, WIDE_TEXT_CAPACITY, L"\"%ls\" --port-worker %d %llu %ls", program, index,
                       (unsigned long long)(uintptr_t)report_pipe[1], arguments_after_name());
    STARTUPINFOW si;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = orders_pipe[0];
    si.hStdOutput = trace_pipe[1];
    si.hStdError = error_out != NULL ? error_out : GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi;
    memset(&pi, 0, sizeof pi);
    BOOL started = n > 0 && n < WIDE_TEXT_CAPACITY &&
                   CreateProcessW(program, line, NULL, NULL, TRUE, CREATE_NEW_PROCESS_GROUP, NULL, NULL, &si, &pi);
    DWORD error = n > 0 && n < WIDE_TEXT_CAPACITY ? GetLastError() : (DWORD)ERROR_FILENAME_EXCED_RANGE;
    close_handle(&trace_pipe[1]);
    close_handle(&report_pipe[1]);
    close_handle(&orders_pipe[0]);
    // Sent at once: the pipe holds it all, and the process takes it before anything else.
    if (started && !send_image(orders_pipe[1], image, image_size)) {
        error = GetLastError();
        TerminateProcess(pi.hProcess, EXIT_PORT_PROCESS);
        WaitForSingleObject(pi.hProcess, INFINITE);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
        started = FALSE;
    }
    if (!started) {
        system_error_text(error, why, sizeof why);
        snprintf(reason, capacity, "cannot start its process: %s", why);
        close_handle(&trace_pipe[0]);
        close_handle(&report_pipe[0]);
        close_handle(&orders_pipe[1]);
        return -1;
    }
    CloseHandle(pi.hThread);
    worker_process *w = &workers[index];
    w->process = pi.hProcess;
    w->started = true;
    w->streams[WORKER_TRACE] = trace_pipe[0];
    w->streams[WORKER_REPORT] = report_pipe[0];
    w->orders = orders_pipe[1];
    w->killed = false;
    return 0;
}

bool worker_stream_open(int index, int stream)
{
    return workers[index].streams[stream] != NULL;
}

bool worker_started(int index)
{
    return workers[index].started;
}

// Something to read, or the pipe's end.
static bool stream_ready(HANDLE stream)
{
    DWORD available = 0;
    return !PeekNamedPipe(stream, NULL, 0, NULL, &available, NULL) || available > 0;
}

// A pipe cannot be waited on: it is looked at every WAIT_STEP_MS. A stop ends the wait once, when
// it comes, as a signal ends Linux's poll; the stops counted before do not end any later wait.
void wait_for_workers(int count, uint32_t wait_ms)
{
    static int stops_seen;
    DWORD start = GetTickCount();
    for (;;) {
        for (int i = 0; i < count; i++)
            for (int s = 0; s < 2; s++)
                if (workers[i].streams[s] != NULL && stream_ready(workers[i].streams[s]))
                    return;
        int stops = stop_count();
        if (stops != stops_seen) {
            stops_seen = stops;
            return;
        }
        if (GetTickCount() - start >= wait_ms)
            return;
        Sleep(WAIT_STEP_MS);
    }
}

long read_worker(int index, int stream, void *buffer, size_t capacity)
{
    HANDLE *h = &workers[index].streams[stream];
    if (*h == NULL)
        return -1;
    DWORD available = 0;
    if (!PeekNamedPipe(*h, NULL, 0, NULL, &available, NULL)) {
        close_handle(h);
        return 0;
    }
    if (available == 0)
        return -1;
    DWORD n = 0;
    if (!ReadFile(*h, buffer, available < capacity ? available : (DWORD)capacity, &n, NULL) || n == 0) {
        close_handle(h);
        return 0;
    }
    return (long)n;
}

void order_worker(int index, int order, bool)
{
    worker_process *w = &workers[index];
    if (w->process == NULL)
        return;
    if (order == ORDER_KILL) {
        w->killed = true;
        TerminateProcess(w->process, EXIT_PORT_PROCESS);
        return;
    }
    // The order's own number, as stops_win32.cpp reads it.
    char byte = (char)order;
    DWORD written = 0;
    WriteFile(w->orders, &byte, 1, &written, NULL);
}

bool reap_worker(int index, char *text, size_t capacity)
{
    worker_process *w = &workers[index];
    WaitForSingleObject(w->process, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(w->process, &code);
    close_handle(&w->process);
    close_handle(&w->orders);
    if (w->killed) {
        snprintf(text, capacity, "the port's process was ended: it did not stop in time");
        return true;
    }
    return describe_worker_exit(code, text, capacity);
}

void workers_done(void)
{
    stop_finished();
}
