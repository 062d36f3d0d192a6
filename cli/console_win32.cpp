#include "console_win32.h"

#include <io.h>
#include <stdio.h>
#include <string.h>

#include "utf8_win32.h"

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

enum { REDRAW_CAPACITY = LIVE_LINES_MOST * (LIVE_LINE_CAPACITY + 8) + 32 };

static volatile LONG stops;
static volatile LONG stop_kind;
static HANDLE finished; // manual-reset: set by stop_finished

// Rows the last draw wrote: how many, and (cursor positioning only) the first one's row.
static int drawn;
static SHORT top_row;

bool is_console(HANDLE handle)
{
    DWORD mode;
    // NUL is a character device too; only a console screen buffer answers GetConsoleMode.
    return handle != NULL && handle != INVALID_HANDLE_VALUE && GetFileType(handle) == FILE_TYPE_CHAR &&
           GetConsoleMode(handle, &mode);
}

// Some consoles (Wine's) take the flag yet show the sequences as text: one is tried on a screen
// buffer of its own, never shown. "x", one column back, "y": the cursor ends in column 1.
static bool takes_vt_sequences(void)
{
    HANDLE probe = CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                                             CONSOLE_TEXTMODE_BUFFER, NULL);
    if (probe == INVALID_HANDLE_VALUE)
        return false;
    bool takes = false;
    DWORD mode = 0;
    DWORD written = 0;
    CONSOLE_SCREEN_BUFFER_INFO info;
    char shown = '\0';
    DWORD read = 0;
    COORD origin = {0, 0};
    if (GetConsoleMode(probe, &mode) &&
        SetConsoleMode(probe, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING) &&
        SetConsoleCursorPosition(probe, origin) && WriteFile(probe, "x\x1b[1Dy", 6, &written, NULL) &&
        GetConsoleScreenBufferInfo(probe, &info) && ReadConsoleOutputCharacterA(probe, &shown, 1, origin, &read))
        takes = info.dwCursorPosition.X == 1 && info.dwCursorPosition.Y == 0 && read == 1 && shown == 'y';
    CloseHandle(probe);
    return takes;
}

console_kind prepare_console(HANDLE handle)
{
    if (!is_console(handle))
        return CONSOLE_REDIRECTED;
    if (!takes_vt_sequences())
        return CONSOLE_CURSOR;
    DWORD mode = 0;
    GetConsoleMode(handle, &mode);
    if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING)
        return CONSOLE_VT;
    // Consoles before Windows 10 refuse the flag.
    if (SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) &&
        GetConsoleMode(handle, &mode) && (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING))
        return CONSOLE_VT;
    return CONSOLE_CURSOR;
}

static int append(char *out, size_t capacity, size_t *length, const char *text, size_t text_length)
{
    if (*length + text_length >= capacity)
        return -1;
    memcpy(out + *length, text, text_length);
    *length += text_length;
    out[*length] = '\0';
    return 0;
}

int format_vt_redraw(const char *const *lines, int count, int drawn_before, char *out, size_t capacity)
{
    if (capacity == 0 || count < 0 || count > LIVE_LINES_MOST)
        return -1;
    out[0] = '\0';
    size_t length = 0;
    if (drawn_before > 0) {
        char up[24];
        int n = snprintf(up, sizeof up, "\r\x1b[%dA", drawn_before);
        if (append(out, capacity, &length, up, (size_t)n) != 0)
            return -1;
    }
    for (int i = 0; i < count; i++) {
        if (append(out, capacity, &length, lines[i], strlen(lines[i])) != 0 ||
            append(out, capacity, &length, "\x1b[K\r\n", 5) != 0)
            return -1;
    }
    // Rows of a longer earlier draw go.
    if (drawn_before > count && append(out, capacity, &length, "\x1b[J", 3) != 0)
        return -1;
    return (int)length;
}

static bool write_all(HANDLE handle, const char *bytes, size_t length)
{
    DWORD written = 0;
    return length == 0 || (WriteFile(handle, bytes, (DWORD)length, &written, NULL) && written == length);
}

// Each line cut to one less than the row's width and its control bytes shown as '?', so that
// each stays on its own row.
static void cut_lines(const char *const *lines, int count, int width, char (*cut)[LIVE_LINE_CAPACITY],
                      const char **pointers)
{
    int most = width - 1 < LIVE_LINE_CAPACITY - 1 ? width - 1 : LIVE_LINE_CAPACITY - 1;
    for (int i = 0; i < count; i++) {
        int n = 0;
        for (; n < most && lines[i][n] != '\0'; n++)
            cut[i][n] = (unsigned char)lines[i][n] < 0x20 || lines[i][n] == 0x7f ? '?' : lines[i][n];
        cut[i][n] = '\0';
        pointers[i] = cut[i];
    }
}

static int draw_by_cursor(HANDLE handle, const char *const *lines, int count, SHORT width)
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (drawn > 0) {
        COORD top = {0, top_row};
        if (!SetConsoleCursorPosition(handle, top))
            return -1;
    } else if (GetConsoleScreenBufferInfo(handle, &info) && info.dwCursorPosition.X != 0 && !write_all(handle, "\r\n", 2)) {
        return -1;
    }
    for (int i = 0; i < count; i++) {
        DWORD filled;
        if (!write_all(handle, lines[i], strlen(lines[i])) || !GetConsoleScreenBufferInfo(handle, &info))
            return -1;
        FillConsoleOutputCharacterA(handle, ' ', (DWORD)(width - info.dwCursorPosition.X), info.dwCursorPosition, &filled);
        if (!write_all(handle, "\r\n", 2))
            return -1;
    }
    // The rows written may have scrolled the buffer: the first is counted back from the cursor.
    if (!GetConsoleScreenBufferInfo(handle, &info))
        return -1;
    SHORT top = (SHORT)(info.dwCursorPosition.Y - count);
    for (int i = count; i < drawn; i++) {
        DWORD filled;
        COORD row = {0, (SHORT)(top + i)};
        FillConsoleOutputCharacterA(handle, ' ', (DWORD)width, row, &filled);
    }
    top_row = top;
    drawn = count;
    return 0;
}

int draw_live_lines(HANDLE handle, console_kind kind, const char *const *lines, int count)
{
    if (count < 0 || count > LIVE_LINES_MOST)
        return -1;
    if (kind == CONSOLE_REDIRECTED)
        return 0;
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(handle, &info))
        return -1;
    static char cut[LIVE_LINES_MOST][LIVE_LINE_CAPACITY];
    const char *pointers[LIVE_LINES_MOST];
    cut_lines(lines, count, info.dwSize.X, cut, pointers);
    if (kind == CONSOLE_CURSOR)
        return draw_by_cursor(handle, pointers, count, info.dwSize.X);
    static char bytes[REDRAW_CAPACITY];
    int length = format_vt_redraw(pointers, count, drawn, bytes, sizeof bytes);
    if (length < 0 || !write_all(handle, bytes, (size_t)length))
        return -1;
    drawn = count;
    return 0;
}

void end_live_lines(void)
{
    drawn = 0;
}

static void make_finished_event(void)
{
    if (finished == NULL)
        finished = CreateEventA(NULL, TRUE, FALSE, NULL);
}

bool install_stop_handler(void)
{
    make_finished_event();
    return SetConsoleCtrlHandler(console_control_handler, TRUE) != 0;
}

BOOL WINAPI console_control_handler(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
        InterlockedExchange(&stop_kind, STOP_INTERRUPT);
        InterlockedIncrement(&stops);
        return TRUE;
    case CTRL_BREAK_EVENT:
        InterlockedExchange(&stop_kind, STOP_TERMINATE);
        InterlockedIncrement(&stops);
        return TRUE;
    case CTRL_CLOSE_EVENT: {
        InterlockedExchange(&stop_kind, STOP_HANGUP);
        LONG before = stops;
        while (before < 2 && InterlockedCompareExchange(&stops, 2, before) != before)
            before = stops;
        // Returning lets Windows end the process: first give the front end time to close and
        // restore its ports and report where each update stopped.
        if (finished != NULL)
            WaitForSingleObject(finished, CLOSE_GRACE_MS);
        return TRUE;
    }
    default:
        return FALSE;
    }
}

int stop_count(void)
{
    return (int)stops;
}

console_stop last_stop(void)
{
    return (console_stop)stop_kind;
}

void stop_finished(void)
{
    if (finished != NULL)
        SetEvent(finished);
}

void reset_stops(void)
{
    InterlockedExchange(&stops, 0);
    InterlockedExchange(&stop_kind, STOP_NONE);
    make_finished_event();
    ResetEvent(finished);
}

// The command line's console (console.h), drawn by the functions above.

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
void erase_live_rows(int rows_drawn)
{
    const char *rows[LIVE_LINES_MOST];
    if (rows_drawn > LIVE_LINES_MOST)
        rows_drawn = LIVE_LINES_MOST;
    for (int i = 0; i < rows_drawn; i++)
        rows[i] = "";
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    draw_live_lines(err, live_kind, rows, rows_drawn);
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(err, &info)) {
        COORD top = {0, (SHORT)(info.dwCursorPosition.Y >= rows_drawn ? info.dwCursorPosition.Y - rows_drawn : 0)};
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

void hide_in_command_line(const char *shown, const char *hidden)
{
    static wchar_t wide[WIDE_TEXT_CAPACITY];
    if (strlen(shown) != strlen(hidden) || !utf8_to_wide(shown, wide, WIDE_TEXT_CAPACITY) || wide[0] == L'\0')
        return;
    // GetCommandLineW's text is the process's own, which the system shows to other programs.
    wchar_t *line = GetCommandLineW();
    size_t length = wcslen(wide);
    for (wchar_t *at = wcsstr(line, wide); at != NULL; at = wcsstr(at + length, wide)) {
        size_t unit = 0;
        for (size_t k = 0; shown[k] != '\0'; k++) {
            unsigned char lead = (unsigned char)shown[k];
            if ((lead & 0xC0) == 0x80) // a UTF-8 continuation: its character was counted at its lead
                continue;
            size_t units = lead >= 0xF0 ? 2 : 1; // beyond U+FFFF: a surrogate pair
            for (size_t u = 0; u < units && shown[k] != hidden[k]; u++)
                at[unit + u] = L'x';
            unit += units;
        }
    }
}
