// Presses Ctrl-C on a console program: starts it on this helper's console with its standard
// output in a file, waits until that file holds a text (the update under way), sends Ctrl-C to
// every process of the console, and ends with the program's exit code.
//
//   ctrl_c_helper OUTPUT_FILE TEXT PROGRAM [ARGUMENTS...]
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

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: ctrl_c_helper OUTPUT_FILE TEXT PROGRAM [ARGUMENTS...]\n");
        return 2;
    }
    // Wine attaches a program started without a terminal to a console that takes no Ctrl-C
    // event: a console of its own replaces it, and the program shares it.
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE), err_before = GetStdHandle(STD_ERROR_HANDLE);
    FreeConsole();
    if (!AllocConsole()) {
        fprintf(stderr, "ctrl_c_helper: AllocConsole: error %lu\n", GetLastError());
        return 2;
    }
    SetStdHandle(STD_INPUT_HANDLE, in);
    SetStdHandle(STD_ERROR_HANDLE, err_before);
    SetConsoleCtrlHandler(ignore_stop, TRUE);
    static char line[LINE_CAPACITY];
    size_t used = 0;
    for (int i = 3; i < argc; i++) {
        int n = snprintf(line + used, sizeof line - used, "%s\"%s\"", i > 3 ? " " : "", argv[i]);
        if (n < 0 || (size_t)n >= sizeof line - used) {
            fprintf(stderr, "ctrl_c_helper: command line too long\n");
            return 2;
        }
        used += (size_t)n;
    }
    SECURITY_ATTRIBUTES sa = {sizeof sa, NULL, TRUE};
    HANDLE out = CreateFileA(argv[1], GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, NULL);
    HANDLE err = NULL;
    DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_ERROR_HANDLE), GetCurrentProcess(), &err, 0, TRUE,
                    DUPLICATE_SAME_ACCESS);
    if (out == INVALID_HANDLE_VALUE) {
        fprintf(stderr, "ctrl_c_helper: cannot write %s\n", argv[1]);
        return 2;
    }
    STARTUPINFOA si;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = out;
    si.hStdError = err != NULL ? err : GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi;
    if (!CreateProcessA(argv[3], line, NULL, NULL, TRUE, 0, NULL, NULL, &si, &pi)) {
        fprintf(stderr, "ctrl_c_helper: cannot start %s: error %lu\n", argv[3], GetLastError());
        return 2;
    }
    CloseHandle(out);
    DWORD start = GetTickCount();
    while (!file_holds(argv[1], argv[2])) {
        if (WaitForSingleObject(pi.hProcess, 20) == WAIT_OBJECT_0 || GetTickCount() - start > WAIT_MS) {
            fprintf(stderr, "ctrl_c_helper: \"%s\" never appeared\n", argv[2]);
            TerminateProcess(pi.hProcess, 99);
            return 2;
        }
    }
    if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
        fprintf(stderr, "ctrl_c_helper: GenerateConsoleCtrlEvent: error %lu\n", GetLastError());
        TerminateProcess(pi.hProcess, 99);
        return 2;
    }
    if (WaitForSingleObject(pi.hProcess, WAIT_MS) != WAIT_OBJECT_0) {
        fprintf(stderr, "ctrl_c_helper: the program did not end after Ctrl-C\n");
        TerminateProcess(pi.hProcess, 99);
        return 2;
    }
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    return (int)code;
}
