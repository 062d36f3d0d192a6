// The command line's operating system on Windows (cli_host.h). Each port's update runs in a
// process of its own, this executable started again with --port-worker: its standard output is
// the trace pipe, its standard input the pipe the command sends its stops on (a byte each, the
// pipe's end when the command is gone), and its reports go up an inherited pipe. The engine's
// port functions are the window tool's (serial/port_win32.cpp); a reply's read also ends once
// it closes a frame, as on Linux (serial/read_end.h).
#include "cli_host.h"

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <string.h>

#include <windows.h>

#include <mmsystem.h>

#include "console_win32.h"
#include "exit_status_win32.h"
#include "firmware_file.h"
#include "ftdi_latency_win32.h"
#include "port_list_win32.h"
#include "port_name.h"
#include "run_ports.h"
#include "serial_port.h"
#include "updater.h"
#include "utf8_win32.h"

enum {
    DEFAULT_COLUMNS = 80,
    WAIT_STEP_MS = 5,       // between looks at the workers' pipes
    COMMAND_LINE_CAPACITY = 32768,
    ORDER_FINISH_BYTE = 'f',
    ORDER_STOP_BYTE = 's',
    ORDERS_ROOM = 4096      // the orders pipe's room beyond the image: a byte an order
};

// The engine's clock in whole milliseconds, as on Linux: GetTickCount moves in steps of 10 to
// 16 ms, which made the engine's 100 ms time-outs anything from 84 to 116 ms.
uint32_t tick_count(void)
{
    return (uint32_t)(performance_counter_us() / 1000u);
}

void sleep_ms(uint32_t milliseconds)
{
    Sleep(milliseconds);
}

// The command line shows the engine's status in its own progress lines.
void show_status(const char *)
{
}

uint64_t monotonic_us(void)
{
    return performance_counter_us();
}

// The C runtime's narrow argv is in the ANSI code page, where "固件.elf" is "??.elf" and a
// cp1252 "é" is no UTF-8: the wide command line has every name whole.
void arguments_in_utf8(int *argc, char ***argv)
{
    split_command_line_utf8(GetCommandLineW(), argc, argv);
}

static HANDLE handle_of(FILE *to)
{
    return (HANDLE)_get_osfhandle(_fileno(to));
}

bool standard_streams_ready(void)
{
    if (GetStdHandle(STD_OUTPUT_HANDLE) == NULL || GetStdHandle(STD_OUTPUT_HANDLE) == INVALID_HANDLE_VALUE) {
        fprintf(stderr, "firmware-update: standard output is closed: the summary would be lost\n");
        return false;
    }
    return true;
}

static console_kind live_kind = CONSOLE_REDIRECTED; // standard error's, once looked at

bool is_terminal(FILE *to)
{
    if (!is_console(handle_of(to)))
        return false;
    if (to == stderr && live_kind == CONSOLE_REDIRECTED)
        live_kind = prepare_console(handle_of(to));
    return true;
}

// By VT sequences where the console takes them, else by cursor positioning (console_win32).
void draw_live_rows(const char *const *rows, int count, int drawn_before)
{
    if (drawn_before == 0)
        end_live_lines();
    fflush(stderr);
    draw_live_lines(GetStdHandle(STD_ERROR_HANDLE), live_kind, rows, count);
}

// The rows drawn over with nothing, and the cursor back where the first began.
void erase_live_rows(int drawn)
{
    const char *rows[LIVE_LINES_MOST];
    if (drawn > LIVE_LINES_MOST)
        drawn = LIVE_LINES_MOST;
    for (int i = 0; i < drawn; i++)
        rows[i] = "";
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    draw_live_lines(err, live_kind, rows, drawn);
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(err, &info)) {
        COORD top = {0, (SHORT)(info.dwCursorPosition.Y >= drawn ? info.dwCursorPosition.Y - drawn : 0)};
        SetConsoleCursorPosition(err, top);
    }
    end_live_lines();
}

int terminal_columns(void)
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info) && info.dwSize.X > 1)
        return info.dwSize.X;
    return DEFAULT_COLUMNS;
}

const usage_words *host_usage_words(void)
{
    static const usage_words words = {
        "a COM port: COM7, com7 or \\\\.\\COM12",
        "list the COM ports Windows knows, without opening any: each with its\n"
        "                     friendly name, USB serial number and FTDI latency timer",
        "Ctrl-C, Ctrl-Break, the console closed",
        "a second Ctrl-C or Ctrl-Break, or the console closed"};
    return &words;
}

int print_port_list(void)
{
    static com_port_row rows[COM_LIST_ROWS];
    int count = list_com_ports(rows, COM_LIST_ROWS);
    for (int i = 0; i < count; i++) {
        printf("%s", rows[i].name);
        if (rows[i].friendly_name[0] != '\0')
            printf("  %s", rows[i].friendly_name);
        if (rows[i].usb_serial[0] != '\0')
            printf("  serial %s", rows[i].usb_serial);
        int latency = ftdi_latency_ms(rows[i].name);
        if (latency != LATENCY_UNKNOWN)
            printf("  latency timer %d ms", latency);
        fputc('\n', stdout);
        char notice[LATENCY_NOTICE_CAPACITY];
        if (latency_notice(rows[i].name, latency, notice, sizeof notice) > 0)
            fprintf(stderr, "firmware-update: %s: %s\n", rows[i].name, notice);
    }
    return EXIT_VERIFIED;
}

// The window tool's own resource: both executables carry the same image, found the same way.
const uint8_t *built_in_image(size_t *length, char *reason, size_t capacity)
{
    *length = 0;
    HRSRC resource = FindResourceA(NULL, "BINFILE", (LPCSTR)RT_RCDATA);
    HGLOBAL loaded = resource != NULL ? LoadResource(NULL, resource) : NULL;
    const void *bytes = loaded != NULL ? LockResource(loaded) : NULL;
    DWORD size = resource != NULL ? SizeofResource(NULL, resource) : 0;
    if (bytes == NULL || size == 0) {
        snprintf(reason, capacity, "the built-in image is missing from the executable");
        return NULL;
    }
    *length = size;
    return (const uint8_t *)bytes;
}

static void system_reason(DWORD error, char *out, size_t capacity)
{
    if (capacity == 0)
        return;
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, error, 0, out,
                             (DWORD)capacity, NULL);
    // Without its line end and full stop: it goes inside a line of ours.
    while (n > 0 && (out[n - 1] == '\r' || out[n - 1] == '\n' || out[n - 1] == '.' || out[n - 1] == ' '))
        n--;
    if (n == 0)
        snprintf(out, capacity, "error %lu", (unsigned long)error);
    else
        out[n < capacity ? n : capacity - 1] = '\0';
}

uint8_t *read_whole_file(const char *path, size_t *length, char *reason, size_t capacity)
{
    *length = 0;
    HANDLE file = create_file_utf8(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (file == INVALID_HANDLE_VALUE) {
        char why[HOST_REASON_CAPACITY];
        system_reason(GetLastError(), why, sizeof why);
        snprintf(reason, capacity, "%s: %s", path, why);
        return NULL;
    }
    LARGE_INTEGER size;
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileSizeEx(file, &size)) {
        snprintf(reason, capacity, "%s: not a regular file", path);
        CloseHandle(file);
        return NULL;
    }
    if (size.QuadPart > FIRMWARE_FILE_MAX_SIZE) {
        snprintf(reason, capacity, "%s: the file is %lld bytes, more than any firmware file (%d MiB at most)", path,
                 (long long)size.QuadPart, FIRMWARE_FILE_MAX_SIZE / (1024 * 1024));
        CloseHandle(file);
        return NULL;
    }
    DWORD total = (DWORD)size.QuadPart, got = 0;
    uint8_t *bytes = (uint8_t *)malloc(total > 0 ? total : 1);
    while (bytes != NULL && got < total) {
        DWORD n = 0;
        if (!ReadFile(file, bytes + got, total - got, &n, NULL) || n == 0)
            break;
        got += n;
    }
    CloseHandle(file);
    if (bytes == NULL || got != total) {
        snprintf(reason, capacity, "%s: cannot read it whole", path);
        free(bytes);
        return NULL;
    }
    *length = total;
    return bytes;
}

FILE *open_log_file(const char *path)
{
    static wchar_t wide[WIDE_TEXT_CAPACITY];
    if (!utf8_to_wide(path, wide, WIDE_TEXT_CAPACITY)) {
        errno = EINVAL;
        return NULL;
    }
    // Handles are passed on to a port's process only when made inheritable: this one is not.
    return _wfopen(wide, L"w");
}

// A COM port is its number; a file its volume and index, as NTFS keeps them.
bool identify_file(const char *path, file_id *id)
{
    char device[DEVICE_PATH_CAPACITY], why[PORT_NAME_REASON_CAPACITY];
    int number = com_device_path(path, device, sizeof device, why, sizeof why);
    if (number >= 0) {
        id->device = UINT64_MAX;
        id->node = (uint64_t)number;
        return true;
    }
    HANDLE file = create_file_utf8(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info;
    bool known = GetFileInformationByHandle(file, &info) != 0;
    CloseHandle(file);
    if (!known)
        return false;
    id->device = info.dwVolumeSerialNumber;
    id->node = ((uint64_t)info.nFileIndexHigh << 32) | info.nFileIndexLow;
    return true;
}

// A COM port's name is shown as it was given.
bool full_path(const char *path, char *out, size_t capacity)
{
    char device[DEVICE_PATH_CAPACITY], why[PORT_NAME_REASON_CAPACITY];
    if (com_device_path(path, device, sizeof device, why, sizeof why) >= 0)
        return false;
    static wchar_t wide[WIDE_TEXT_CAPACITY], full[WIDE_TEXT_CAPACITY];
    if (!utf8_to_wide(path, wide, WIDE_TEXT_CAPACITY))
        return false;
    DWORD n = GetFullPathNameW(wide, WIDE_TEXT_CAPACITY, full, NULL);
    return n > 0 && n < WIDE_TEXT_CAPACITY && wide_to_utf8(full, out, capacity);
}

const char *last_separator(const char *path)
{
    const char *slash = strrchr(path, '/'), *backslash = strrchr(path, '\\');
    return slash > backslash ? slash : backslash;
}

// As NTFS compares names: case aside, letter by letter (ordinal), in any script.
bool same_file_name(const char *a, const char *b)
{
    static wchar_t wide_a[WIDE_TEXT_CAPACITY], wide_b[WIDE_TEXT_CAPACITY];
    if (!utf8_to_wide(a, wide_a, WIDE_TEXT_CAPACITY) || !utf8_to_wide(b, wide_b, WIDE_TEXT_CAPACITY))
        return strcmp(a, b) == 0;
    return CompareStringOrdinal(wide_a, -1, wide_b, -1, TRUE) == CSTR_EQUAL;
}

bool port_name_usable(const char *port, char *reason, size_t capacity)
{
    char device[DEVICE_PATH_CAPACITY];
    return com_device_path(port, device, sizeof device, reason, capacity) >= 0;
}

// The reasons leave out the port's name: the summary puts it before them, as on Linux.
port_handle open_update_port(const char *path, char *reason, size_t capacity)
{
    char device[DEVICE_PATH_CAPACITY];
    char why[HOST_REASON_CAPACITY];
    if (com_device_path(path, device, sizeof device, why, sizeof why) < 0) {
        snprintf(reason, capacity, "%s", why);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE port = open_port(device);
    if (port == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        system_reason(error, why, sizeof why);
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            snprintf(reason, capacity, "no such port");
        else if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION)
            snprintf(reason, capacity, "the port is busy: another program has it open (%s)", why);
        else
            snprintf(reason, capacity, "cannot open it: %s", why);
        return INVALID_HANDLE_VALUE;
    }
    if (configure_port(port, LINE_BAUD_RATE, READ_INTERVAL_MS) != 0) {
        snprintf(reason, capacity, "cannot configure it as a serial port");
        CloseHandle(port);
        return INVALID_HANDLE_VALUE;
    }
    // A worker holds one port: there is always room. The frame rule's millisecond of quiet is
    // timed by the system's timer, which ticks every 15.6 ms unless asked for 1 ms.
    read_port_by_frame_end(port);
    timeBeginPeriod(1);
    return (port_handle)port;
}

void close_update_port(port_handle port)
{
    if (port != INVALID_HANDLE_VALUE) {
        forget_port((HANDLE)port);
        CloseHandle((HANDLE)port);
        timeEndPeriod(1);
    }
}

// The engine's read and write do not say why they failed. A port whose adapter was pulled out
// refuses ClearCommError too (Wine says "not ready" once a pseudo-terminal's other end closed);
// on a working port it succeeds.
int port_failure(port_handle port, char *what, size_t capacity)
{
    DWORD errors = 0;
    COMSTAT status;
    if (ClearCommError((HANDLE)port, &errors, &status))
        return PORT_WORKS;
    DWORD error = GetLastError();
    system_reason(error, what, capacity);
    if (error == ERROR_BAD_COMMAND || error == ERROR_ACCESS_DENIED || error == ERROR_DEVICE_REMOVED ||
        error == ERROR_NOT_READY || error == ERROR_GEN_FAILURE || error == ERROR_OPERATION_ABORTED ||
        error == ERROR_INVALID_HANDLE)
        return PORT_GONE;
    return PORT_FAILED;
}

const char *port_notice(port_handle, const char *path)
{
    static char notice[LATENCY_NOTICE_CAPACITY];
    char device[DEVICE_PATH_CAPACITY], why[PORT_NAME_REASON_CAPACITY];
    notice[0] = '\0';
    int number = com_device_path(path, device, sizeof device, why, sizeof why);
    if (number < 0)
        return notice;
    char name[COM_NAME_CAPACITY];
    snprintf(name, sizeof name, "COM%d", number);
    latency_notice(name, ftdi_latency_ms(name), notice, sizeof notice);
    return notice;
}

// Windows does not tell which process holds a COM port.
int port_other_users(const char *, char *out, size_t capacity)
{
    if (capacity > 0)
        out[0] = '\0';
    return 0;
}

static volatile LONG worker_stop;
static volatile LONG worker_finish;
static bool worker_continuous;

// A port's process shares the console but not its Ctrl-C: the command passes each stop on.
// A closed console stops it at once, and gives it the time to close its port.
static BOOL WINAPI worker_console_handler(DWORD event)
{
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT)
        return TRUE;
    if (event == CTRL_CLOSE_EVENT) {
        InterlockedExchange(&worker_stop, 1);
        Sleep(CLOSE_GRACE_MS);
        return TRUE;
    }
    return FALSE;
}

void catch_port_stops(bool continuous)
{
    worker_continuous = continuous;
    SetConsoleCtrlHandler(worker_console_handler, TRUE);
}

// The orders waiting on standard input; its end (the command is gone) stops at once.
static void take_orders(void)
{
    HANDLE orders = GetStdHandle(STD_INPUT_HANDLE);
    DWORD available = 0;
    if (!PeekNamedPipe(orders, NULL, 0, NULL, &available, NULL)) {
        InterlockedExchange(&worker_stop, 1);
        return;
    }
    while (available > 0) {
        char order[16];
        DWORD n = 0;
        if (!ReadFile(orders, order, available < sizeof order ? available : (DWORD)sizeof order, &n, NULL) || n == 0)
            break;
        available -= n;
        for (DWORD i = 0; i < n; i++) {
            if (order[i] == ORDER_STOP_BYTE || !worker_continuous)
                InterlockedExchange(&worker_stop, 1);
            else if (order[i] == ORDER_FINISH_BYTE)
                InterlockedExchange(&worker_finish, 1);
        }
    }
}

bool port_stop_requested(void)
{
    take_orders();
    return worker_stop != 0;
}

bool port_finish_requested(void)
{
    take_orders();
    return worker_finish != 0;
}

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

// The image comes first on standard input, ahead of any order: its length in 4 bytes, least
// significant first, then the bytes.
enum { IMAGE_LENGTH_BYTES = 4 };

static bool read_exactly(HANDLE from, uint8_t *bytes, DWORD length)
{
    DWORD got = 0;
    while (got < length) {
        DWORD n = 0;
        if (!ReadFile(from, bytes + got, length - got, &n, NULL) || n == 0)
            return false;
        got += n;
    }
    return true;
}

uint8_t *take_worker_image(int32_t *size, char *reason, size_t capacity)
{
    *size = 0;
    HANDLE from = GetStdHandle(STD_INPUT_HANDLE);
    uint8_t header[IMAGE_LENGTH_BYTES];
    if (!read_exactly(from, header, sizeof header)) {
        snprintf(reason, capacity, "the image did not come from the command");
        return NULL;
    }
    uint32_t length = (uint32_t)header[0] | (uint32_t)header[1] << 8 | (uint32_t)header[2] << 16 |
                      (uint32_t)header[3] << 24;
    // The command sends the image zero-filled to whole blocks, and never more than an image spans.
    if (length == 0 || length > IMAGE_MAX_SPAN || length % BLOCK_SIZE != 0) {
        snprintf(reason, capacity, "the command handed over an image of %lu bytes: not whole blocks of an image",
                 (unsigned long)length);
        return NULL;
    }
    uint8_t *image = (uint8_t *)malloc(length);
    if (image == NULL || !read_exactly(from, image, length)) {
        snprintf(reason, capacity, "%s", image == NULL ? "out of memory for the image" : "the image came cut short");
        free(image);
        return NULL;
    }
    *size = (int32_t)length;
    return image;
}

static bool send_image(HANDLE to, const uint8_t *image, int32_t image_size)
{
    uint32_t length = (uint32_t)image_size;
    uint8_t header[IMAGE_LENGTH_BYTES] = {(uint8_t)length, (uint8_t)(length >> 8), (uint8_t)(length >> 16),
                                          (uint8_t)(length >> 24)};
    DWORD written = 0;
    if (!WriteFile(to, header, sizeof header, &written, NULL) || written != sizeof header)
        return false;
    for (uint32_t sent = 0; sent < length; sent += written)
        if (!WriteFile(to, image + sent, length - sent, &written, NULL) || written == 0)
            return false;
    return true;
}

struct worker {
    HANDLE process;
    HANDLE streams[2]; // WORKER_TRACE, WORKER_REPORT; null once ended
    HANDLE orders;
    bool killed;
    bool started; // stays true once reaped (its handle closed): the port had a process
};

static worker workers[MAX_PORTS];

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
int start_worker(const cli_options *, int index, uint8_t *image, int32_t image_size, FILE *, char *reason,
                 size_t capacity)
{
    static wchar_t program[MAX_PATH];
    static wchar_t line[COMMAND_LINE_CAPACITY];
    static HANDLE error_out;
    char why[HOST_REASON_CAPACITY];
    DWORD program_length = GetModuleFileNameW(NULL, program, MAX_PATH);
    if (program_length == 0 || program_length >= MAX_PATH) {
        snprintf(reason, capacity, "cannot start its process: the program's own path is too long");
        return -1;
    }
    if (error_out == NULL &&
        !DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_ERROR_HANDLE), GetCurrentProcess(), &error_out, 0, TRUE,
                         DUPLICATE_SAME_ACCESS))
        error_out = NULL;
    HANDLE trace[2] = {NULL, NULL}, report[2] = {NULL, NULL}, orders[2] = {NULL, NULL};
    DWORD orders_size = (DWORD)image_size + IMAGE_LENGTH_BYTES + ORDERS_ROOM;
    if (!make_pipe(trace, 1, 0) || !make_pipe(report, 1, 0) || !make_pipe(orders, 0, orders_size)) {
        system_reason(GetLastError(), why, sizeof why);
        snprintf(reason, capacity, "cannot start its process: %s", why);
        for (int k = 0; k < 2; k++) {
            close_handle(&trace[k]);
            close_handle(&report[k]);
            close_handle(&orders[k]);
        }
        return -1;
    }
    int n = _snwprintf(line, COMMAND_LINE_CAPACITY, L"\"%ls\" --port-worker %d %llu %ls", program, index,
                       (unsigned long long)(uintptr_t)report[1], arguments_after_name());
    STARTUPINFOW si;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = orders[0];
    si.hStdOutput = trace[1];
    si.hStdError = error_out != NULL ? error_out : GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi;
    memset(&pi, 0, sizeof pi);
    BOOL started = n > 0 && n < COMMAND_LINE_CAPACITY &&
                   CreateProcessW(program, line, NULL, NULL, TRUE, CREATE_NEW_PROCESS_GROUP, NULL, NULL, &si, &pi);
    DWORD error = n > 0 && n < COMMAND_LINE_CAPACITY ? GetLastError() : (DWORD)ERROR_FILENAME_EXCED_RANGE;
    close_handle(&trace[1]);
    close_handle(&report[1]);
    close_handle(&orders[0]);
    // Sent at once: the pipe holds it all, and the process takes it before anything else.
    if (started && !send_image(orders[1], image, image_size)) {
        error = GetLastError();
        TerminateProcess(pi.hProcess, EXIT_PORT_PROCESS);
        WaitForSingleObject(pi.hProcess, INFINITE);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
        started = FALSE;
    }
    if (!started) {
        system_reason(error, why, sizeof why);
        snprintf(reason, capacity, "cannot start its process: %s", why);
        close_handle(&trace[0]);
        close_handle(&report[0]);
        close_handle(&orders[1]);
        return -1;
    }
    CloseHandle(pi.hThread);
    worker *w = &workers[index];
    w->process = pi.hProcess;
    w->started = true;
    w->streams[WORKER_TRACE] = trace[0];
    w->streams[WORKER_REPORT] = report[0];
    w->orders = orders[1];
    w->killed = false;
    return 0;
}

void catch_command_stops(void)
{
    install_stop_handler();
}

int command_stops(void)
{
    return stop_count();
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
    worker *w = &workers[index];
    if (w->process == NULL)
        return;
    if (order == ORDER_KILL) {
        w->killed = true;
        TerminateProcess(w->process, EXIT_PORT_PROCESS);
        return;
    }
    char byte = order == ORDER_FINISH ? (char)ORDER_FINISH_BYTE : (char)ORDER_STOP_BYTE;
    DWORD written = 0;
    WriteFile(w->orders, &byte, 1, &written, NULL);
}

bool reap_worker(int index, char *text, size_t capacity)
{
    worker *w = &workers[index];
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

void utc_time_text(char *out, size_t capacity)
{
    SYSTEMTIME t;
    GetSystemTime(&t);
    snprintf(out, capacity, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", (unsigned)t.wYear, (unsigned)t.wMonth,
             (unsigned)t.wDay, (unsigned)t.wHour, (unsigned)t.wMinute, (unsigned)t.wSecond,
             (unsigned)t.wMilliseconds);
}

void host_name(char *out, size_t capacity)
{
    if (capacity == 0)
        return;
    // The DNS host name, as Linux's gethostname gives it (GetComputerNameA gives the NetBIOS name,
    // in capitals and cut to 15 characters).
    DWORD size = (DWORD)capacity;
    if (!GetComputerNameExA(ComputerNameDnsHostname, out, &size))
        out[0] = '\0';
    out[capacity - 1] = '\0';
}

// Windows names no /dev/serial/by-id path; the USB serial number comes from the port list.
void look_up_port_adapter(const char *path, adapter_info *out)
{
    static com_port_row rows[COM_LIST_ROWS];
    memset(out, 0, sizeof *out);
    out->latency_timer_ms = -1;
    char device[DEVICE_PATH_CAPACITY], why[PORT_NAME_REASON_CAPACITY];
    int number = com_device_path(path, device, sizeof device, why, sizeof why);
    if (number < 0)
        return;
    int count = list_com_ports(rows, COM_LIST_ROWS);
    for (int i = 0; i < count; i++)
        if (rows[i].number == number)
            snprintf(out->serial, sizeof out->serial, "%s", rows[i].usb_serial);
    char name[COM_NAME_CAPACITY];
    snprintf(name, sizeof name, "COM%d", number);
    out->latency_timer_ms = ftdi_latency_ms(name);
}
