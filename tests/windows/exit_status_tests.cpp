/*
 * Checks describe_worker_exit two ways. A table of exit codes gives, for each, the expected return
 * and text. A real crash then runs this same test binary as a child, filtered down to CrashHere.
 * That child raises an access violation and ends with its code, and the parent passes the code it
 * reads back to describe_worker_exit.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "exit_status_win32.h"

// by_system is the expected return value and text the expected description.
struct exit_case {
    const char *name;
    DWORD code;
    bool by_system;
    const char *text;
};

static const exit_case EXIT_CASES[] = {
    {"CtrlCExit", 0xC000013Au, true, "the port's process ended by 0xC000013A (STATUS_CONTROL_C_EXIT)"},
    {"AccessViolation", 0xC0000005u, true, "the port's process ended by 0xC0000005 (STATUS_ACCESS_VIOLATION)"},
    {"StackOverflow", 0xC00000FDu, true, "the port's process ended by 0xC00000FD (STATUS_STACK_OVERFLOW)"},
    {"StackBufferOverrun", 0xC0000409u, true,
     "the port's process ended by 0xC0000409 (STATUS_STACK_BUFFER_OVERRUN)"},
    {"UnknownError", 0xC0001234u, true, "the port's process ended by 0xC0001234 (an NTSTATUS)"},
    {"TerminatedWithOne", 1u, false, "the port's process ended (exit 1) without a report"},
    {"TerminatedWithItsOwnCode", 6u, false, "the port's process ended (exit 6) without a report"},
    {"TerminatedWithALargeNumber", 1234567u, false, "the port's process ended (exit 1234567) without a report"},
};

class WorkerExitTable : public ::testing::TestWithParam<exit_case> {};

TEST_P(WorkerExitTable, NamesTheSystemsCodeOrShowsTheNumber)
{
    const exit_case &c = GetParam();
    char text[256];
    // The text is compared whether the code counts as the system's or not.
    EXPECT_EQ(describe_worker_exit(c.code, text, sizeof text), c.by_system);
    EXPECT_STREQ(text, c.text);
}

INSTANTIATE_TEST_SUITE_P(Codes, WorkerExitTable, ::testing::ValuesIn(EXIT_CASES),
                         [](const ::testing::TestParamInfo<exit_case> &info) { return std::string(info.param.name); });

// A real crash, as Windows (here Wine) reports it to the process that waits for it.
TEST(WorkerExit, ARealAccessViolationIsNamed)
{
    char program[MAX_PATH];
    ASSERT_GT(GetModuleFileNameA(NULL, program, sizeof program), 0u);
    char line[MAX_PATH + 64];
    // --gtest_catch_exceptions=0 keeps gtest from catching the raised exception, so it reaches the
    // unhandled-exception filter; --crash-here is what CrashHere looks for before it crashes.
    snprintf(line, sizeof line, "\"%s\" --gtest_filter=WorkerExit.CrashHere --gtest_catch_exceptions=0 --crash-here", program);
    STARTUPINFOA si;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    PROCESS_INFORMATION pi;
    ASSERT_TRUE(CreateProcessA(program, line, NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi));
    // A child still running after 60 s is ended with 99, and the zero-wait assertion below then
    // still checks that it has ended.
    if (WaitForSingleObject(pi.hProcess, 60000) != WAIT_OBJECT_0)
        TerminateProcess(pi.hProcess, 99);
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 0), WAIT_OBJECT_0) << "the crash did not end the process";
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    char text[256];
    EXPECT_TRUE(describe_worker_exit(code, text, sizeof text));
    EXPECT_STREQ(text, "the port's process ended by 0xC0000005 (STATUS_ACCESS_VIOLATION)");
}

// The process ends with the exception's code, as an unhandled crash does, without the system's
// debugger (Wine starts winedbg, whose crash dialog waits for a click in a display).
static LONG WINAPI end_with_the_exception(EXCEPTION_POINTERS *)
{
    return EXCEPTION_EXECUTE_HANDLER;
}

// Run only as the child of the test above.
TEST(WorkerExit, CrashHere)
{
    // Without the flag, as in an ordinary run of the whole suite, the test skips instead of
    // crashing the runner.
    if (strstr(GetCommandLineA(), "--crash-here") == NULL)
        GTEST_SKIP() << "the crash of ARealAccessViolationIsNamed";
    // SEM_NOGPFAULTERRORBOX keeps the fault dialog from appearing and blocking the exit.
    SetErrorMode(SEM_NOGPFAULTERRORBOX);
    SetUnhandledExceptionFilter(end_with_the_exception);
    RaiseException(EXCEPTION_ACCESS_VIOLATION, EXCEPTION_NONCONTINUABLE, 0, NULL);
}
