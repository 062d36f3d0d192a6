#include "sender_process.h"

#include <windows.h>
#include <stdio.h>
#include <string.h>

#include "sender.h"
#include "sender_notices.h"

enum {
    COMMAND_LINE_CAPACITY = 32768,
    LINES_PIPE_BYTES = 65536 // the fixtures' lines of half a minute and more of a busy bench
};

static HANDLE sender = NULL;
static HANDLE end_pipe = NULL; // the sender's standard input: fixtures' lines, then "end" or closed
static HANDLE notice_pipe = NULL; // the sender's standard error, read by the command
static notice_buffer notices;

// Appends `argument` quoted as the C runtime splits a command line: backslashes doubled
// before a quote, quotes escaped.
static void append_quoted(char *out, size_t capacity, size_t *used, const char *argument)
{
    if (*used + 1 < capacity)
        out[(*used)++] = '"';
    for (const char *p = argument;; p++) {
        size_t backslashes = 0;
        while (*p == '\\') {
            backslashes++;
            p++;
        }
        size_t repeat = *p == '\0' ? backslashes * 2 : *p == '"' ? backslashes * 2 + 1 : backslashes;
        for (size_t k = 0; k < repeat && *used + 1 < capacity; k++)
            out[(*used)++] = '\\';
        if (*p == '\0')
            break;
        if (*used + 1 < capacity)
            out[(*used)++] = *p;
    }
    if (*used + 2 < capacity) {
        out[(*used)++] = '"';
        out[(*used)++] = ' ';
    }
    out[*used < capacity ? *used : capacity - 1] = '\0';
}

int start_sender(const char *record_path, const char *connection, char *reason, size_t capacity)
{
    char program[MAX_PATH];
    DWORD n = GetModuleFileNameA(NULL, program, sizeof program);
    if (n == 0 || n >= sizeof program) {
        snprintf(reason, capacity, "cannot start the database's sender: no program path");
        return -1;
    }
    static char line[COMMAND_LINE_CAPACITY];
    size_t used = 0;
    append_quoted(line, sizeof line, &used, program);
    append_quoted(line, sizeof line, &used, "--send-records");
    append_quoted(line, sizeof line, &used, record_path);
    append_quoted(line, sizeof line, &used, "--database");
    append_quoted(line, sizeof line, &used, connection);
    append_quoted(line, sizeof line, &used, "--follow-run");
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
    HANDLE read_end = NULL, write_end = NULL;
    if (!CreatePipe(&read_end, &write_end, &inherit, LINES_PIPE_BYTES)) {
        snprintf(reason, capacity, "cannot start the database's sender (error %lu)", (unsigned long)GetLastError());
        return -1;
    }
    // The ports' processes must not hold the run's end.
    SetHandleInformation(write_end, HANDLE_FLAG_INHERIT, 0);
    // The command never waits for the sender: a full pipe takes nothing (fixture_state.h).
    DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
    SetNamedPipeHandleState(write_end, &mode, NULL, NULL);
    HANDLE notice_read = NULL, notice_write = NULL;
    if (!CreatePipe(&notice_read, &notice_write, &inherit, 0)) {
        snprintf(reason, capacity, "cannot start the database's sender (error %lu)", (unsigned long)GetLastError());
        CloseHandle(read_end);
        CloseHandle(write_end);
        return -1;
    }
    SetHandleInformation(notice_read, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA start;
    memset(&start, 0, sizeof start);
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = read_end;
    start.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    start.hStdError = notice_write;
    PROCESS_INFORMATION process;
    // The sender ignores Ctrl-C: the command passes its stops on, and the sender ends with the run.
    if (!CreateProcessA(program, line, NULL, NULL, TRUE, CREATE_NEW_PROCESS_GROUP, NULL, NULL, &start, &process)) {
        snprintf(reason, capacity, "cannot start the database's sender (error %lu)", (unsigned long)GetLastError());
        CloseHandle(read_end);
        CloseHandle(write_end);
        CloseHandle(notice_read);
        CloseHandle(notice_write);
        return -1;
    }
    CloseHandle(process.hThread);
    CloseHandle(read_end);
    // Only the sender holds the write end: the pipe ends when it does.
    CloseHandle(notice_write);
    sender = process.hProcess;
    end_pipe = write_end;
    notice_pipe = notice_read;
    notices.used = 0;
    return 0;
}

// Reads what the sender has written so far: false once it has closed its end.
static bool read_notices(void)
{
    for (;;) {
        size_t room = 0;
        char *at = notice_room(&notices, &room);
        DWORD available = 0, n = 0;
        if (!PeekNamedPipe(notice_pipe, NULL, 0, NULL, &available, NULL))
            return false;
        if (room == 0 || available == 0)
            return true;
        if (!ReadFile(notice_pipe, at, available < room ? available : (DWORD)room, &n, NULL))
            return false;
        notices.used += n;
    }
}

bool sender_notice(char *line, size_t capacity)
{
    if (notice_pipe == NULL)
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
    bool open = notice_pipe != NULL && read_notices();
    char line[NOTICE_BUFFER];
    while (take_notice(&notices, !open, line, sizeof line))
        fprintf(stderr, "%s\n", line);
    fflush(stderr);
    return open;
}

long tell_sender(const char *bytes, size_t length)
{
    if (sender == NULL)
        return -1;
    DWORD written = 0;
    if (!WriteFile(end_pipe, bytes, (DWORD)length, &written, NULL))
        return -1;
    return (long)written;
}

void finish_sender(unsigned wait_ms)
{
    if (sender == NULL)
        return;
    // After a line the pipe took only part of, the line end makes that one a line the sender
    // drops; a full pipe still ends the run, as it closes.
    static const char END[] = "\nend\n";
    DWORD written = 0;
    WriteFile(end_pipe, END, sizeof END - 1, &written, NULL);
    CloseHandle(end_pipe);
    DWORD started = GetTickCount();
    for (;;) {
        bool open = pass_notices_on();
        if (WaitForSingleObject(sender, 20) == WAIT_OBJECT_0 && !open)
            break;
        if (GetTickCount() - started >= wait_ms) {
            fprintf(stderr, "database: the sender did not finish in %u s: the records it had not sent wait in the "
                            "record file for the next run\n", wait_ms / 1000);
            TerminateProcess(sender, 1);
            break;
        }
    }
    pass_notices_on();
    CloseHandle(notice_pipe);
    notice_pipe = NULL;
    CloseHandle(sender);
    sender = NULL;
}
