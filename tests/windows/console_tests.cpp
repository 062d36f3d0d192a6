#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>

#include "console_win32.h"

// A console of the test's own, its standard handles kept as the test runner gave them.
static HANDLE console_output(void)
{
    HANDLE out = CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                             OPEN_EXISTING, 0, NULL);
    if (out != INVALID_HANDLE_VALUE)
        return out;
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE), std_out = GetStdHandle(STD_OUTPUT_HANDLE),
           std_err = GetStdHandle(STD_ERROR_HANDLE);
    // Wine attaches a program started without a terminal to a console without a screen buffer:
    // a console of its own (a window in the test's X display) replaces it.
    FreeConsole();
    if (!AllocConsole())
        return INVALID_HANDLE_VALUE;
    SetStdHandle(STD_INPUT_HANDLE, in);
    SetStdHandle(STD_OUTPUT_HANDLE, std_out);
    SetStdHandle(STD_ERROR_HANDLE, std_err);
    return CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                       OPEN_EXISTING, 0, NULL);
}

static std::string row_text(HANDLE console, SHORT row, int width)
{
    char text[LIVE_LINE_CAPACITY] = {0};
    DWORD read = 0;
    COORD at = {0, row};
    ReadConsoleOutputCharacterA(console, text, (DWORD)(width < LIVE_LINE_CAPACITY - 1 ? width : LIVE_LINE_CAPACITY - 1),
                                at, &read);
    std::string s(text, read);
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
}

TEST(ConsoleKind, RedirectedOutputIsToldApartFromAConsole)
{
    HANDLE read_end, write_end;
    ASSERT_TRUE(CreatePipe(&read_end, &write_end, NULL, 0));
    EXPECT_FALSE(is_console(write_end));
    EXPECT_EQ(prepare_console(write_end), CONSOLE_REDIRECTED);
    CloseHandle(read_end);
    CloseHandle(write_end);

    HANDLE file = CreateFileA("console_kind.txt", GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, NULL);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_EQ(prepare_console(file), CONSOLE_REDIRECTED);
    CloseHandle(file);

    // NUL is a character device as a console is, but no console.
    HANDLE nul = CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0, NULL);
    ASSERT_NE(nul, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetFileType(nul), (DWORD)FILE_TYPE_CHAR);
    EXPECT_EQ(prepare_console(nul), CONSOLE_REDIRECTED);
    CloseHandle(nul);

    EXPECT_EQ(prepare_console(INVALID_HANDLE_VALUE), CONSOLE_REDIRECTED);
    EXPECT_EQ(prepare_console(NULL), CONSOLE_REDIRECTED);

    HANDLE console = console_output();
    ASSERT_NE(console, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(is_console(console));
    console_kind kind = prepare_console(console);
    EXPECT_NE(kind, CONSOLE_REDIRECTED);
    printf("this console takes %s\n", kind == CONSOLE_VT ? "VT sequences" : "cursor positioning only");
    CloseHandle(console);
}

TEST(LiveLines, VtRedrawGoesBackOverTheRowsDrawnAndClearsWhatIsLeft)
{
    const char *three[] = {"COM3  10%", "COM12  5%", "COM21 waiting"};
    const char *two[] = {"COM3 100% done", "COM12 50%"};
    char out[512];
    ASSERT_GT(format_vt_redraw(three, 3, 0, out, sizeof out), 0);
    EXPECT_STREQ(out, "COM3  10%\x1b[K\r\nCOM12  5%\x1b[K\r\nCOM21 waiting\x1b[K\r\n");
    ASSERT_GT(format_vt_redraw(two, 2, 3, out, sizeof out), 0);
    EXPECT_STREQ(out, "\r\x1b[3ACOM3 100% done\x1b[K\r\nCOM12 50%\x1b[K\r\n\x1b[J");
    ASSERT_GT(format_vt_redraw(three, 3, 2, out, sizeof out), 0);
    EXPECT_STREQ(out, "\r\x1b[2ACOM3  10%\x1b[K\r\nCOM12  5%\x1b[K\r\nCOM21 waiting\x1b[K\r\n");
    char small[20] = "left over";
    EXPECT_EQ(format_vt_redraw(three, 3, 0, small, sizeof small), -1);
    EXPECT_EQ(format_vt_redraw(three, LIVE_LINES_MOST + 1, 0, out, sizeof out), -1);
}

// Three lines, then two over them, then three again: the rows on the screen show the last
// draw, in place, the row of a shorter draw cleared, and the cursor below.
static void redraws_in_place(console_kind kind)
{
    HANDLE console = console_output();
    ASSERT_NE(console, INVALID_HANDLE_VALUE);
    console_kind found = prepare_console(console);
    if (kind == CONSOLE_VT && found != CONSOLE_VT)
        GTEST_SKIP() << "this console takes no VT sequences";
    CONSOLE_SCREEN_BUFFER_INFO info;
    ASSERT_TRUE(GetConsoleScreenBufferInfo(console, &info));
    int width = info.dwSize.X;
    DWORD written;
    WriteFile(console, "before\r\n", 8, &written, NULL);
    ASSERT_TRUE(GetConsoleScreenBufferInfo(console, &info));
    SHORT top = info.dwCursorPosition.Y;
    const char *three[] = {"COM3  10% block 12 of 113", "COM12  5% block 6 of 113", "COM21 waiting for the device"};
    const char *two[] = {"COM3 100% verified", "COM12 50%"};
    std::string wide(300, 'w');
    const char *long_line[] = {wide.c_str(), "COM12 51%", "COM21\r\n1%"};
    end_live_lines();
    ASSERT_EQ(draw_live_lines(console, kind, three, 3), 0);
    ASSERT_EQ(draw_live_lines(console, kind, two, 2), 0);
    ASSERT_TRUE(GetConsoleScreenBufferInfo(console, &info));
    // The buffer may have scrolled on the first draw; the rows are counted back from the cursor.
    top = (SHORT)(info.dwCursorPosition.Y - 2);
    EXPECT_EQ(row_text(console, (SHORT)(top - 1), width), "before");
    EXPECT_EQ(row_text(console, top, width), "COM3 100% verified");
    EXPECT_EQ(row_text(console, (SHORT)(top + 1), width), "COM12 50%");
    EXPECT_EQ(row_text(console, (SHORT)(top + 2), width), "");
    EXPECT_EQ(info.dwCursorPosition.X, 0);

    ASSERT_EQ(draw_live_lines(console, kind, long_line, 3), 0);
    ASSERT_TRUE(GetConsoleScreenBufferInfo(console, &info));
    top = (SHORT)(info.dwCursorPosition.Y - 3);
    EXPECT_EQ(row_text(console, (SHORT)(top - 1), width), "before");
    EXPECT_EQ(row_text(console, top, width), std::string((size_t)(width - 1), 'w')) << "cut to the row's width";
    EXPECT_EQ(row_text(console, (SHORT)(top + 1), width), "COM12 51%");
    EXPECT_EQ(row_text(console, (SHORT)(top + 2), width), "COM21??1%") << "a line end in a line stays on its row";
    end_live_lines();
    EXPECT_EQ(draw_live_lines(console, kind, three, LIVE_LINES_MOST + 1), -1);
    CloseHandle(console);
}

TEST(LiveLines, RedrawsInPlaceByCursorPositioning)
{
    redraws_in_place(CONSOLE_CURSOR);
}

TEST(LiveLines, RedrawsInPlaceWithVtSequences)
{
    redraws_in_place(CONSOLE_VT);
}

TEST(LiveLines, RedirectedOutputGetsNoLiveLines)
{
    HANDLE read_end, write_end;
    ASSERT_TRUE(CreatePipe(&read_end, &write_end, NULL, 0));
    const char *one[] = {"COM3 10%"};
    EXPECT_EQ(draw_live_lines(write_end, CONSOLE_REDIRECTED, one, 1), 0);
    CloseHandle(write_end);
    char byte;
    DWORD read = 0;
    EXPECT_FALSE(ReadFile(read_end, &byte, 1, &read, NULL) && read > 0) << "nothing was written";
    CloseHandle(read_end);
}

struct stop_case {
    const char *name;
    DWORD events[3];
    int event_count;
    BOOL handled;
    int count;          // 1: finish what is in progress; 2 or more: stop now
    console_stop last;
};

static const stop_case STOP_CASES[] = {
    {"CtrlCOnceAsksToFinish", {CTRL_C_EVENT}, 1, TRUE, 1, STOP_INTERRUPT},
    {"CtrlCTwiceAsksToStopNow", {CTRL_C_EVENT, CTRL_C_EVENT}, 2, TRUE, 2, STOP_INTERRUPT},
    {"CtrlBreakAsSigterm", {CTRL_BREAK_EVENT}, 1, TRUE, 1, STOP_TERMINATE},
    {"CtrlCThenBreakStopsNow", {CTRL_C_EVENT, CTRL_BREAK_EVENT}, 2, TRUE, 2, STOP_TERMINATE},
    {"CloseStopsNowAsSighup", {CTRL_CLOSE_EVENT}, 1, TRUE, 2, STOP_HANGUP},
    {"ThirdCtrlCStillStopsNow", {CTRL_C_EVENT, CTRL_C_EVENT, CTRL_C_EVENT}, 3, TRUE, 3, STOP_INTERRUPT},
    {"LogoffIsNotOurs", {CTRL_LOGOFF_EVENT}, 1, FALSE, 0, STOP_NONE},
    {"ShutdownIsNotOurs", {CTRL_SHUTDOWN_EVENT}, 1, FALSE, 0, STOP_NONE},
};

class StopTable : public ::testing::TestWithParam<stop_case> {};

TEST_P(StopTable, CountsTheStopAndNamesItsKind)
{
    const stop_case &c = GetParam();
    reset_stops();
    // A close waits for the front end to have closed its ports: here it has.
    stop_finished();
    for (int i = 0; i < c.event_count; i++)
        EXPECT_EQ(console_control_handler(c.events[i]), c.handled);
    EXPECT_EQ(stop_count(), c.count);
    EXPECT_EQ(last_stop(), c.last);
    reset_stops();
    EXPECT_EQ(stop_count(), 0);
    EXPECT_EQ(last_stop(), STOP_NONE);
}

INSTANTIATE_TEST_SUITE_P(Events, StopTable, ::testing::ValuesIn(STOP_CASES),
                         [](const ::testing::TestParamInfo<stop_case> &info) { return std::string(info.param.name); });

static DWORD WINAPI close_event(void *result)
{
    *(BOOL *)result = console_control_handler(CTRL_CLOSE_EVENT);
    return 0;
}

TEST(StopHandler, CloseWaitsUntilThePortsAreClosed)
{
    reset_stops();
    BOOL result = FALSE;
    HANDLE thread = CreateThread(NULL, 0, close_event, &result, 0, NULL);
    ASSERT_NE(thread, (HANDLE)NULL);
    // The stop is recorded at once; the handler stays until the front end is done.
    for (int i = 0; i < 10000 && stop_count() < 2; i++)
        Sleep(1);
    EXPECT_EQ(last_stop(), STOP_HANGUP);
    EXPECT_EQ(WaitForSingleObject(thread, 0), (DWORD)WAIT_TIMEOUT);
    stop_finished();
    EXPECT_EQ(WaitForSingleObject(thread, 10000), (DWORD)WAIT_OBJECT_0);
    EXPECT_TRUE(result);
    CloseHandle(thread);
    reset_stops();
}

TEST(StopHandler, CloseGivesUpWaitingAfterItsGrace)
{
    reset_stops();
    DWORD start = GetTickCount();
    EXPECT_TRUE(console_control_handler(CTRL_CLOSE_EVENT));
    DWORD waited = GetTickCount() - start;
    EXPECT_GE(waited, (DWORD)CLOSE_GRACE_MS - 100);
    EXPECT_LT(waited, 5000u) << "Windows ends the process 5 s after a close";
    reset_stops();
}

// Real Ctrl-Cs, as the console delivers them to every process attached to it. (Wine delivers
// Ctrl-C this way but refuses Ctrl-Break, to any process group: the table above covers it.)
TEST(StopHandler, RealCtrlCsReachTheHandlerAndAreCounted)
{
    HANDLE console = console_output();
    ASSERT_NE(console, INVALID_HANDLE_VALUE);
    CloseHandle(console);
    reset_stops();
    ASSERT_TRUE(SetConsoleCtrlHandler(NULL, FALSE)) << "Ctrl-C ignored by this process";
    ASSERT_TRUE(install_stop_handler());
    for (int expected = 1; expected <= 2; expected++) {
        ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << GetLastError();
        // The handler runs on a thread of its own: wait for it, not for a time.
        for (int i = 0; i < 10000 && stop_count() < expected; i++)
            Sleep(1);
        EXPECT_EQ(stop_count(), expected);
        EXPECT_EQ(last_stop(), STOP_INTERRUPT);
    }
    SetConsoleCtrlHandler(console_control_handler, FALSE);
    reset_stops();
}
