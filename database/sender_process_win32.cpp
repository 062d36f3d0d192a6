#include "sender_process.h"

#include <windows.h>
#include <stdio.h>
#include <string.h>

#include "sender.h"

enum { COMMAND_LINE_CAPACITY = 32768 };

static HANDLE sender = NULL;
static HANDLE end_pipe = NULL; // the sender's standard input: a byte, or closed, ends the run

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
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) {
        snprintf(reason, capacity, "cannot start the database's sender (error %lu)", (unsigned long)GetLastError());
        return -1;
    }
    // The ports' processes must not hold the run's end.
    SetHandleInformation(write_end, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA start;
    memset(&start, 0, sizeof start);
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = read_end;
    start.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    start.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process;
    // The sender ignores Ctrl-C: the command passes its stops on, and the sender ends with the run.
    if (!CreateProcessA(program, line, NULL, NULL, TRUE, CREATE_NEW_PROCESS_GROUP, NULL, NULL, &start, &process)) {
        snprintf(reason, capacity, "cannot start the database's sender (error %lu)", (unsigned long)GetLastError());
        CloseHandle(read_end);
        CloseHandle(write_end);
        return -1;
    }
    CloseHandle(process.hThread);
    CloseHandle(read_end);
    sender = process.hProcess;
    end_pipe = write_end;
    return 0;
}

void finish_sender(unsigned wait_ms)
{
    if (sender == NULL)
        return;
    DWORD written = 0;
    WriteFile(end_pipe, "e", 1, &written, NULL);
    CloseHandle(end_pipe);
    if (WaitForSingleObject(sender, wait_ms) != WAIT_OBJECT_0) {
        fprintf(stderr, "database: the sender did not finish in %u s: the records it had not sent wait in the "
                        "record file for the next run\n", wait_ms / 1000);
        TerminateProcess(sender, 1);
    }
    CloseHandle(sender);
    sender = NULL;
}
