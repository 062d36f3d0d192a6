/*
 * Tests utf8_win32.h. split_command_line_utf8 must give each argument of a wide command line as
 * UTF-8 bytes, with argv ending in a null pointer. utf8_to_wide and create_file_utf8 must refuse
 * input that is not valid UTF-8 or does not fit, rather than convert it.
 */
#include <gtest/gtest.h>

#include <string>

#include "utf8_win32.h"

struct command_line_case {
    const char *name;
    const wchar_t *line;
    int count;
    const char *arguments[4];
};

// Each expected argument is the UTF-8 encoding of its wide text. A quoted argument keeps its
// spaces, and a character outside the basic plane, two UTF-16 units, becomes one four-byte
// sequence.
static const command_line_case COMMAND_LINE_CASES[] = {
    {"Chinese", L"fu.exe --image \"Z:\\\\x\\\\\u56fa\u4ef6.elf\" COM5", 4,
     {"fu.exe", "--image", "Z:\\\\x\\\\\xe5\x9b\xba\xe4\xbb\xb6.elf", "COM5"}},
    {"Cyrillic", L"fu.exe --record \u0437\u0430\u043f\u0438\u0441\u0438.jsonl", 3,
     {"fu.exe", "--record", "\xd0\xb7\xd0\xb0\xd0\xbf\xd0\xb8\xd1\x81\xd0\xb8.jsonl"}},
    {"Latin1", L"fu.exe --log Pr\u00fcf-\u00e9.log", 3, {"fu.exe", "--log", "Pr\xc3\xbc" "f-\xc3\xa9.log"}},
    {"QuotedSpaces", L"\"C:\\a b\\fu.exe\" \"a b\" c", 3, {"C:\\a b\\fu.exe", "a b", "c"}},
    {"OutsideTheBasicPlane", L"fu.exe \U0001F600", 2, {"fu.exe", "\xf0\x9f\x98\x80"}},
};

class CommandLineTable : public ::testing::TestWithParam<command_line_case> {};

TEST_P(CommandLineTable, GivesEachArgumentWholeInUtf8)
{
    const command_line_case &c = GetParam();
    int argc = 0;
    char **argv = NULL;
    ASSERT_TRUE(split_command_line_utf8(c.line, &argc, &argv));
    ASSERT_EQ(argc, c.count);
    for (int i = 0; i < c.count; i++)
        EXPECT_STREQ(argv[i], c.arguments[i]) << i;
    // argv ends with a null pointer, as main's does.
    EXPECT_EQ(argv[argc], nullptr);
}

INSTANTIATE_TEST_SUITE_P(Lines, CommandLineTable, ::testing::ValuesIn(COMMAND_LINE_CASES),
                         [](const ::testing::TestParamInfo<command_line_case> &info) {
                             return std::string(info.param.name);
                         });

TEST(Utf8Names, TextThatIsNotUtf8IsRefusedNotGuessed)
{
    wchar_t wide[16];
    EXPECT_FALSE(utf8_to_wide("Pr\xfc" "f.bin", wide, 16)); // cp1252, not UTF-8
    // 16 characters need 17 wide slots counting the terminator, so a 16-slot buffer refuses them.
    EXPECT_FALSE(utf8_to_wide("0123456789abcdef", wide, 16)); // no room for its end
    EXPECT_TRUE(utf8_to_wide("Pr\xc3\xbc" "f.bin", wide, 16));
    EXPECT_EQ(std::wstring(wide), std::wstring(L"Pr\u00fcf.bin"));
    HANDLE h = create_file_utf8("Pr\xfc" "f.bin", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    // The name fails with ERROR_INVALID_NAME instead of being read in some other code page.
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_NAME);
}
