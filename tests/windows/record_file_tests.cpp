/*
 * Tests append_record_line from record_file.h. Table-driven cases check the file's content after
 * appending to a missing, empty, whole-lined or torn file. Refusal cases must return -1 with a
 * one-line reason and leave an existing file unchanged. Two tests run record_append_helper.exe
 * from this executable's folder as separate processes. In one, two helpers append 300 lines each
 * at the same time and every line must come out whole and in order. In the other, an exclusive
 * lock over the whole file must hold an append back until it is released.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "record_file.h"

// A file that cannot be opened reads as the empty string. Binary mode keeps the bytes exact, with
// no line-end translation.
static std::string read_file(const char *path)
{
    std::string content;
    FILE *f = fopen(path, "rb");
    if (f == NULL)
        return content;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
        content.append(buffer, n);
    fclose(f);
    return content;
}

// An ASSERT inside this helper returns only from the helper on failure, not from the calling test.
static void write_file(const char *path, const std::string &content)
{
    FILE *f = fopen(path, "wb");
    ASSERT_NE(f, nullptr);
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
}

struct append_case {
    const char *name;
    const char *before; // the file's content, or null for no file
    const char *line;
    const char *after;
};

// A torn last line, one with no trailing '\n', gets a line end before the new record:
// "{\"unit\":1}\n{\"uni" plus "{\"unit\":2}" gives "{\"unit\":1}\n{\"uni\n{\"unit\":2}\n". An
// empty line still adds "\n".
static const append_case APPEND_CASES[] = {
    {"MakesAMissingFile", NULL, "{\"unit\":1}", "{\"unit\":1}\n"},
    {"AppendsToAnEmptyFile", "", "{\"unit\":1}", "{\"unit\":1}\n"},
    {"AppendsAfterAWholeLine", "{\"unit\":1}\n", "{\"unit\":2}", "{\"unit\":1}\n{\"unit\":2}\n"},
    {"StartsAFreshLineAfterATornOne", "{\"unit\":1}\n{\"uni", "{\"unit\":2}", "{\"unit\":1}\n{\"uni\n{\"unit\":2}\n"},
    {"StartsAFreshLineAfterATornFirstLine", "{", "{\"unit\":2}", "{\n{\"unit\":2}\n"},
    {"AnEmptyLineIsALine", "a\n", "", "a\n\n"},
};

class AppendTable : public ::testing::TestWithParam<append_case> {};

TEST_P(AppendTable, LeavesEveryLineWholeAndOnItsOwnRow)
{
    const append_case &c = GetParam();
    const char *path = "record_append.jsonl";
    // The file is deleted first, so one left from an earlier row or run cannot change the result;
    // a null `before` means no file.
    DeleteFileA(path);
    if (c.before != NULL)
        write_file(path, c.before);
    // Pre-filled so the check for "" shows that a success clears the reason.
    char reason[RECORD_REASON_CAPACITY] = "left over";
    EXPECT_EQ(append_record_line(path, c.line, reason, sizeof reason), 0) << reason;
    EXPECT_STREQ(reason, "");
    EXPECT_EQ(read_file(path), c.after);
    DeleteFileA(path);
}

INSTANTIATE_TEST_SUITE_P(Files, AppendTable, ::testing::ValuesIn(APPEND_CASES),
                         [](const ::testing::TestParamInfo<append_case> &info) { return std::string(info.param.name); });

struct refusal_case {
    const char *name;
    const char *path;
    const char *line;
    const char *reason; // a piece the one-line reason holds
};

// One character short of RECORD_LINE_CAPACITY, which the table expects to be refused as too long.
// It is defined before REFUSAL_CASES, so it is built first within this file and its c_str() is
// valid when the table is filled.
static std::string too_long(RECORD_LINE_CAPACITY - 1, 'x');

static const refusal_case REFUSAL_CASES[] = {
    {"ALineWithALineEnd", "record_refused.jsonl", "{\"unit\":1}\n{\"unit\":2}", "a record is one line"},
    {"ALineWithACarriageReturn", "record_refused.jsonl", "{\"unit\":1}\r", "a record is one line"},
    {"ALineTooLong", "record_refused.jsonl", too_long.c_str(), "a line longer than"},
    {"AMissingFolder", "no_such_folder\\record.jsonl", "{}", "cannot write the record no_such_folder\\record.jsonl: "},
    {"AFolder", ".", "{}", "cannot write the record .: "},
    {"TheNulDevice", "NUL", "{}", "not a file on a disk"},
};

class RefusalTable : public ::testing::TestWithParam<refusal_case> {};

TEST_P(RefusalTable, RefusesWithOneLineAndWritesNothing)
{
    const refusal_case &c = GetParam();
    DeleteFileA("record_refused.jsonl");
    // Every case starts with this one-line file, so the last check catches any write here, even
    // from cases that name another path.
    write_file("record_refused.jsonl", "{\"unit\":1}\n");
    char reason[RECORD_REASON_CAPACITY];
    EXPECT_EQ(append_record_line(c.path, c.line, reason, sizeof reason), -1);
    // The reason must contain the case's piece and stay on one line, with neither '\n' nor '\r'.
    EXPECT_NE(strstr(reason, c.reason), nullptr) << reason;
    EXPECT_EQ(strchr(reason, '\n'), nullptr) << reason;
    EXPECT_EQ(strchr(reason, '\r'), nullptr) << reason;
    EXPECT_EQ(read_file("record_refused.jsonl"), "{\"unit\":1}\n");
    DeleteFileA("record_refused.jsonl");
}

INSTANTIATE_TEST_SUITE_P(Inputs, RefusalTable, ::testing::ValuesIn(REFUSAL_CASES),
                         [](const ::testing::TestParamInfo<refusal_case> &info) { return std::string(info.param.name); });

// Takes the running executable's path up to its last backslash. With no backslash, npos + 1 is 0
// and only the helper's name is left.
static std::string helper_path(void)
{
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(NULL, path, sizeof path);
    std::string folder(path, length);
    return folder.substr(0, folder.find_last_of('\\') + 1) + "record_append_helper.exe";
}

static HANDLE start_helper(const std::string &arguments)
{
    // The path is quoted so a folder with spaces stays one argument. CreateProcessA takes a
    // writable LPSTR, so the command is copied into a NUL-ended vector.
    std::string command = "\"" + helper_path() + "\" " + arguments;
    std::vector<char> line(command.begin(), command.end());
    line.push_back('\0');
    STARTUPINFOA startup;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    // Returns NULL on failure for the caller to assert on. The thread handle is closed here; the
    // caller owns and closes the process handle.
    if (!CreateProcessA(NULL, line.data(), NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process))
        return NULL;
    CloseHandle(process.hThread);
    return process.hProcess;
}

TEST(SharedRecord, TwoProcessesAppendingTogetherLeaveEveryLineWhole)
{
    const char *path = "record_shared.jsonl";
    const int lines_each = 300;
    DeleteFileA(path);
    // After a torn last line (a power cut), the first record starts a fresh line.
    write_file(path, "torn");
    // A manual-reset event, created unset and opened by name by both helpers. One SetEvent
    // releases both, so their appends overlap.
    HANDLE start = CreateEventA(NULL, TRUE, FALSE, "record_shared_start");
    ASSERT_NE(start, (HANDLE)NULL);
    std::string count = std::to_string(lines_each);
    HANDLE first = start_helper(std::string(path) + " alpha " + count + " record_shared_start");
    HANDLE second = start_helper(std::string(path) + " beta " + count + " record_shared_start");
    ASSERT_NE(first, (HANDLE)NULL);
    ASSERT_NE(second, (HANDLE)NULL);
    SetEvent(start);
    HANDLE both[2] = {first, second};
    ASSERT_EQ(WaitForMultipleObjects(2, both, TRUE, 120000), (DWORD)WAIT_OBJECT_0);
    // Starts at 1 so that a failed GetExitCodeProcess cannot pass as exit 0.
    DWORD first_exit = 1, second_exit = 1;
    GetExitCodeProcess(first, &first_exit);
    GetExitCodeProcess(second, &second_exit);
    EXPECT_EQ(first_exit, 0u);
    EXPECT_EQ(second_exit, 0u);
    CloseHandle(first);
    CloseHandle(second);
    CloseHandle(start);

    std::string content = read_file(path);
    ASSERT_FALSE(content.empty());
    EXPECT_EQ(content.back(), '\n');
    std::istringstream rows(content);
    std::string row;
    ASSERT_TRUE(std::getline(rows, row));
    EXPECT_EQ(row, "torn");
    std::map<std::string, std::vector<int>> seen;
    int malformed = 0;
    while (std::getline(rows, row)) {
        std::istringstream fields(row);
        std::string tag, number, filler;
        fields >> tag >> number >> filler;
        // A whole line is 2000 characters: tag, number, two spaces and filler made of the tag's
        // first letter. For example, "alpha 7 " is 8 characters followed by 1992 'a's, so any
        // interleaving of two writes fails the check.
        bool whole = (tag == "alpha" || tag == "beta") && row.size() == 2000 &&
                     filler == std::string(filler.size(), tag[0]) && row.size() == tag.size() + number.size() + 2 + filler.size();
        if (!whole) {
            malformed++;
            continue;
        }
        // Numbers are gathered per tag in file order; each tag must then read exactly 0 to 299.
        seen[tag].push_back(std::stoi(number));
    }
    EXPECT_EQ(malformed, 0);
    for (const char *tag : {"alpha", "beta"}) {
        const std::vector<int> &numbers = seen[tag];
        ASSERT_EQ((int)numbers.size(), lines_each) << tag;
        for (int i = 0; i < lines_each; i++)
            EXPECT_EQ(numbers[(size_t)i], i) << tag << ": each process's lines in its own order";
    }
    DeleteFileA(path);
}

TEST(SharedRecord, AnAppendWaitsWhileAnotherProcessHoldsTheLock)
{
    const char *path = "record_locked.jsonl";
    DeleteFileA(path);
    write_file(path, "{\"unit\":1}\n");
    // Shared for read and write so the helper can still open the file; only the lock below holds
    // it back.
    HANDLE holder = CreateFileA(path, FILE_APPEND_DATA | FILE_READ_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                                OPEN_EXISTING, 0, NULL);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    OVERLAPPED whole;
    memset(&whole, 0, sizeof whole);
    // A lock from offset 0 of length MAXDWORD:MAXDWORD covers any byte the helper could append.
    ASSERT_TRUE(LockFileEx(holder, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole));
    HANDLE helper = start_helper(std::string(path) + " gamma 1");
    ASSERT_NE(helper, (HANDLE)NULL);
    // Nothing reaches the file while the lock is held, however long the helper is given.
    EXPECT_EQ(WaitForSingleObject(helper, 1000), (DWORD)WAIT_TIMEOUT);
    EXPECT_EQ(read_file(path), "{\"unit\":1}\n");
    // Zeroed again so the unlock names the same range from offset 0.
    memset(&whole, 0, sizeof whole);
    ASSERT_TRUE(UnlockFileEx(holder, 0, MAXDWORD, MAXDWORD, &whole));
    EXPECT_EQ(WaitForSingleObject(helper, 60000), (DWORD)WAIT_OBJECT_0);
    DWORD exit_code = 1;
    GetExitCodeProcess(helper, &exit_code);
    EXPECT_EQ(exit_code, 0u);
    CloseHandle(helper);
    CloseHandle(holder);
    std::string content = read_file(path);
    // 19 characters: the first line's 11, then "gamma 0 " (8).
    EXPECT_EQ(content.substr(0, 19), "{\"unit\":1}\ngamma 0 ");
    // The 11-byte first line, the 2000-character line and its '\n'.
    EXPECT_EQ(content.size(), 11u + 2000u + 1u);
    DeleteFileA(path);
}
