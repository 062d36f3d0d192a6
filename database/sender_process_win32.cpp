#include "sender_process.h"

#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "connection_string.h"
#include "sender.h"
#include "sender_life.h"
#include "sender_notices.h"
#include "watchdog.h"

enum {
    COMMAND_LINE_CAPACITY = 32768,
    LINES_PIPE_BYTES = 65536 // the fixtures' lines of half a minute and more of a busy bench
};

static HANDLE sender = NULL;
static HANDLE end_pipe = NULL; // the sender's standard input: fixtures' lines, then "end" or closed
static HANDLE notice_pipe = NULL; // the sender's standard error, read by the command
static notice_buffer notices;
static const char *sender_path;
static const char *sender_connection;

// The internal argument that makes this program a run's sender, followed by the handle of the
// pipe that brings it the connection, then the record file.
static const char SENDER_ARGUMENT[] = "--run-sender";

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

// The connection goes down a pipe of its own, which the sender inherits and reads to its end:
// "0\n" or "1\n" (whether the database is down as far as the command knows), then the string.
static bool hand_connection(HANDLE *read_end, char *reason, size_t capacity)
{
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
    HANDLE write_end = NULL;
    if (!CreatePipe(read_end, &write_end, &inherit, CONNECTION_CAPACITY + 8)) {
        snprintf(reason, capacity, "cannot start the database's sender (error %lu)", (unsigned long)GetLastError());
        return false;
    }
    SetHandleInformation(write_end, HANDLE_FLAG_INHERIT, 0);
    char head[3] = {life_down() ? '1' : '0', '\n', '\0'};
    DWORD written = 0;
    bool whole = WriteFile(write_end, head, 2, &written, NULL) && written == 2 &&
                 WriteFile(write_end, sender_connection, (DWORD)strlen(sender_connection), &written, NULL) &&
                 written == strlen(sender_connection);
    CloseHandle(write_end);
    if (!whole) {
        snprintf(reason, capacity, "cannot start the database's sender (error %lu)", (unsigned long)GetLastError());
        CloseHandle(*read_end);
    }
    return whole;
}

static int launch_sender(char *reason, size_t capacity)
{
    char program[MAX_PATH];
    DWORD n = GetModuleFileNameA(NULL, program, sizeof program);
    if (n == 0 || n >= sizeof program) {
        snprintf(reason, capacity, "cannot start the database's sender: no program path");
        return -1;
    }
    HANDLE connection_read = NULL;
    if (!hand_connection(&connection_read, reason, capacity))
        return -1;
    static char line[COMMAND_LINE_CAPACITY];
    char handle_text[32];
    snprintf(handle_text, sizeof handle_text, "%llu", (unsigned long long)(uintptr_t)connection_read);
    size_t used = 0;
    append_quoted(line, sizeof line, &used, program);
    append_quoted(line, sizeof line, &used, SENDER_ARGUMENT);
    append_quoted(line, sizeof line, &used, handle_text);
    append_quoted(line, sizeof line, &used, sender_path);
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
    HANDLE read_end = NULL, write_end = NULL;
    if (!CreatePipe(&read_end, &write_end, &inherit, LINES_PIPE_BYTES)) {
        snprintf(reason, capacity, "cannot start the database's sender (error %lu)", (unsigned long)GetLastError());
        CloseHandle(connection_read);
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
        CloseHandle(connection_read);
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
    BOOL started = CreateProcessA(program, line, NULL, NULL, TRUE, CREATE_NEW_PROCESS_GROUP, NULL, NULL, &start,
                                  &process);
    DWORD error = GetLastError();
    CloseHandle(connection_read);
    CloseHandle(read_end);
    // Only the sender holds the write end: the pipe ends when it does.
    CloseHandle(notice_write);
    if (!started) {
        snprintf(reason, capacity, "cannot start the database's sender (error %lu)", (unsigned long)error);
        CloseHandle(write_end);
        CloseHandle(notice_read);
        return -1;
    }
    CloseHandle(process.hThread);
    sender = process.hProcess;
    end_pipe = write_end;
    notice_pipe = notice_read;
    notices.used = 0;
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

int sender_arguments(int argc, char **argv, const char **path, const char **connection, char *reason,
                     size_t capacity)
{
    if (argc < 2 || strcmp(argv[1], SENDER_ARGUMENT) != 0)
        return 0;
    static char text[CONNECTION_CAPACITY + 8];
    HANDLE from = argc == 4 ? (HANDLE)(uintptr_t)_strtoui64(argv[2], NULL, 10) : NULL;
    DWORD used = 0, n = 0;
    // Only a pipe the command made and handed down: a user cannot give one.
    while (from != NULL && GetFileType(from) == FILE_TYPE_PIPE && used + 1 < sizeof text &&
           ReadFile(from, text + used, (DWORD)(sizeof text - 1 - used), &n, NULL) && n > 0)
        used += n;
    text[used] = '\0';
    char why[CONNECTION_REASON_CAPACITY];
    if (used < 2 || (text[0] != '0' && text[0] != '1') || text[1] != '\n' ||
        check_connection_string(text + 2, why, sizeof why) != 0) {
        snprintf(reason, capacity, "%s is the command's own, for its database sender: not an option", SENDER_ARGUMENT);
        return -1;
    }
    if (from != NULL)
        CloseHandle(from);
    sender_starts_down(text[0] == '1');
    *path = argv[3];
    *connection = text + 2;
    return 1;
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

// The sender has closed its end: it is waited for and its handles closed. Its exit code.
static DWORD reap_sender(void)
{
    DWORD code = 0;
    WaitForSingleObject(sender, INFINITE);
    GetExitCodeProcess(sender, &code);
    CloseHandle(sender);
    sender = NULL;
    CloseHandle(notice_pipe);
    notice_pipe = NULL;
    if (end_pipe != NULL)
        CloseHandle(end_pipe);
    end_pipe = NULL;
    return code;
}

bool sender_notice(char *line, size_t capacity)
{
    if (life_take_notice(line, capacity))
        return true;
    if (sender == NULL) {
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
            DWORD code = reap_sender();
            char how[64];
            snprintf(how, sizeof how, "ended with exit code %lu", (unsigned long)code);
            life_ended(how, code == WATCHDOG_EXIT);
            return life_take_notice(line, capacity);
        }
    }
    life_passed_on(line);
    return true;
}

// Passes every notice read so far on to standard error; false once the sender closed its end.
static bool pass_notices_on(void)
{
    bool open = notice_pipe != NULL && read_notices();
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
    if (sender == NULL)
        return 0; // to be started again: the port's latest state waits, as for a full pipe
    DWORD written = 0;
    if (!WriteFile(end_pipe, bytes, (DWORD)length, &written, NULL))
        return -1;
    return (long)written;
}

void finish_sender(unsigned wait_ms)
{
    if (sender_path == NULL)
        return;
    pass_notices_on();
    char reason[NOTICE_BUFFER];
    // One that died is started again at once: its last try is the run's end line.
    if (sender == NULL && launch_sender(reason, sizeof reason) != 0) {
        life_say_end(reason);
        sender_path = NULL;
        return;
    }
    // After a line the pipe took only part of, the line end makes that one a line the sender
    // drops; a full pipe still ends the run, as it closes.
    static const char END[] = "\nend\n";
    DWORD written = 0;
    WriteFile(end_pipe, END, sizeof END - 1, &written, NULL);
    CloseHandle(end_pipe);
    end_pipe = NULL;
    DWORD started = GetTickCount();
    for (;;) {
        bool open = pass_notices_on();
        if (WaitForSingleObject(sender, 20) == WAIT_OBJECT_0 && !open) {
            DWORD code = reap_sender();
            // 0 and 1 are the sender's own end, its line said.
            if (code > 1) {
                char why[160];
                if (code == WATCHDOG_EXIT)
                    snprintf(why, sizeof why, "no answer from the database in %d s", (int)DATABASE_ANSWER_MS / 1000);
                else
                    snprintf(why, sizeof why, "the sender ended with exit code %lu", (unsigned long)code);
                life_say_end(why);
            }
            break;
        }
        if (GetTickCount() - started >= wait_ms) {
            TerminateProcess(sender, 1);
            reap_sender();
            char why[128];
            snprintf(why, sizeof why, "the sender did not finish in %u s", wait_ms / 1000);
            life_say_end(why);
            break;
        }
    }
    sender_path = NULL;
}
