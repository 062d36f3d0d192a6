// Runs a console program on a console of this helper's own, its standard output in a file, and
// ends with the program's exit code.
//
//   console_helper OUTPUT_FILE TEXT PROGRAM [ARGUMENTS...]
//       once the file holds TEXT (the update under way), Ctrl-C to every process of the console
//   console_helper --screen OUTPUT_FILE PROGRAM [ARGUMENTS...]
//       the program's standard error on the console; once it ended, the console's rows that
//       hold text are printed on this helper's standard output
#include <windows.h>

#include <stdio.h>
#include <string.h>

enum {
    LINE_CAPACITY = 8192,
    WAIT_MS = 60000
};

// This helper stays: the Ctrl-C is for the program. (A handler, not SetConsoleCtrlHandler(NULL,
// TRUE), which the program would inherit.)
static BOOL WINAPI ignore_stop(DWORD)
{
    return TRUE;
}

static bool file_holds(const char *path, const char *text)
{
    static char content[1 << 20];
    FILE *f = fopen(path, "rb");
    if (f == NULL)
        return false;
    size_t n = fread(content, 1, sizeof content - 1, f);
    fclose(f);
    content[n] = '\0';
    return strstr(content, text) != NULL;
}

// What the console shows, row by row, trailing blanks cut, empty rows left out.
static void print_screen(void)
{
    HANDLE console = CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                                 OPEN_EXISTING, 0, NULL);
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (console == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(console, &info)) {
        fprintf(stderr, "console_helper: cannot read the console: error %lu\n", GetLastError());
        return;
    }
    static char row[LINE_CAPACITY];
    SHORT width = info.dwSize.X < LINE_CAPACITY ? info.dwSize.X : (SHORT)(LINE_CAPACITY - 1);
    for (SHORT y = 0; y <= info.dwCursorPosition.Y; y++) {
        DWORD n = 0;
        COORD at = {0, y};
        ReadConsoleOutputCharacterA(console, row, (DWORD)width, at, &n);
        while (n > 0 && (row[n - 1] == ' ' || row[n - 1] == '\0'))
            n--;
        if (n > 0)
            printf("%.*s\n", (int)n, row);
    }
    CloseHandle(console);
}

int main(int argc, char **argv)
{
    bool screen = argc > 1 && strcmp(argv[1], "--screen") == 0;
    const int at = 3; // the program's place, after OUTPUT_FILE and TEXT or --screen
    if (argc <= at) {
        fprintf(stderr, "usage: console_helper [--screen] OUTPUT_FILE [TEXT] PROGRAM [ARGUMENTS...]\n");
        return 2;
    }
    const char *output = argv[screen ? 2 : 1];
    const char *text = screen ? NULL : argv[2];
    const char *program = argv[at];
    // Wine attaches a program started without a terminal to a console that takes no Ctrl-C
    // event: a console of its own replaces it, and the program shares it.
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE), err_before = GetStdHandle(STD_ERROR_HANDLE),
           out_before = GetStdHandle(STD_OUTPUT_HANDLE);
    FreeConsole();
    if (!AllocConsole()) {
        fprintf(stderr, "console_helper: AllocConsole: error %lu\n", GetLastError());
        return 2;
    }
    SetStdHandle(STD_INPUT_HANDLE, in);
    SetStdHandle(STD_ERROR_HANDLE, err_before);
    SetStdHandle(STD_OUTPUT_HANDLE, out_before);
    SetConsoleCtrlHandler(ignore_stop, TRUE);
    static char line[LINE_CAPACITY];
    size_t used = 0;
    for (int i = at; i < argc; i++) {
        int n = snprintf(line + used, sizeof line - used, "%s\"%s\"", i > at ? " " : "", argv[i]);
        if (n < 0 || (size_t)n >= sizeof line - used) {
            fprintf(stderr, "console_helper: command line too long\n");
            return 2;
        }
        used += (size_t)n;
    }
    SECURITY_ATTRIBUTES sa = {sizeof sa, NULL, TRUE};
    HANDLE out = CreateFileA(output, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, NULL);
    if (out == INVALID_HANDLE_VALUE) {
        fprintf(stderr, "console_helper: cannot write %s\n", output);
        return 2;
    }
    HANDLE err = NULL;
    if (screen)
        err = CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                          OPEN_EXISTING, 0, NULL);
    else
        DuplicateHandle(GetCurrentProcess(), err_before, GetCurrentProcess(), &err, 0, TRUE, DUPLICATE_SAME_ACCESS);
    STARTUPINFOA si;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = out;
    si.hStdError = err != NULL && err != INVALID_HANDLE_VALUE ? err : err_before;
    PROCESS_INFORMATION pi;
    if (!CreateProcessA(program, line, NULL, NULL, TRUE, 0, NULL, NULL, &si, &pi)) {
        fprintf(stderr, "console_helper: cannot start %s: error %lu\n", program, GetLastError());
        return 2;
    }
    CloseHandle(out);
    DWORD start = GetTickCount();
    while (text != NULL && !file_holds(output, text)) {
        if (WaitForSingleObject(pi.hProcess, 20) == WAIT_OBJECT_0 || GetTickCount() - start > WAIT_MS) {
            fprintf(stderr, "console_helper: \"%s\" never appeared\n", text);
            TerminateProcess(pi.hProcess, 99);
            return 2;
        }
    }
    if (text != NULL && !GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
        fprintf(stderr, "console_helper: GenerateConsoleCtrlEvent: error %lu\n", GetLastError());
        TerminateProcess(pi.hProcess, 99);
        return 2;
    }
    if (WaitForSingleObject(pi.hProcess, WAIT_MS) != WAIT_OBJECT_0) {
        fprintf(stderr, "console_helper: the program did not end in time\n");
        TerminateProcess(pi.hProcess, 99);
        return 2;
    }
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    if (screen)
        print_screen();
    return (int)code;
}
