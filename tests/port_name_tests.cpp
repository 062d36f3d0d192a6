/*
 * Checks com_device_path, which turns a COM port name as a user types it into a device path and
 * its number, or into -1 with a one-line reason. A table of names runs as one parameterized test,
 * each row named by row_name from its position and its given text. Two more tests cover a path
 * buffer too small for the result and a null name.
 */
#include <gtest/gtest.h>

#include <string.h>

#include "port_name.h"
#include "row_name.h"

// One row: `path` has two roles, the expected device path when `number` is positive and otherwise
// a piece of text the reason must contain.
struct port_name_case {
    const char *given;
    int number;         // -1: refused
    const char *path;   // the device path, or a word the refusal must hold
};

static const port_name_case PORT_NAME_CASES[] = {
    {"COM7", 7, "\\\\.\\COM7"},
    {"com7", 7, "\\\\.\\COM7"},
    {"Com7", 7, "\\\\.\\COM7"},
    {"COM1", 1, "\\\\.\\COM1"},
    {"COM998", 998, "\\\\.\\COM998"},
    {"\\\\.\\COM12", 12, "\\\\.\\COM12"},
    {"\\\\.\\com12", 12, "\\\\.\\COM12"},
    {"", -1, "no port given"},
    {"COM", -1, "not a COM port"},
    {"COM0", -1, "not a COM port"},
    {"COM07", -1, "not a COM port"},
    {"COM999", -1, "not a COM port"},
    {"COM1000", -1, "not a COM port"},
    {"COM-1", -1, "not a COM port"},
    {"COM7 ", -1, "not a COM port"},
    {" COM7", -1, "not a COM port"},
    {"COM7:", 7, "\\\\.\\COM7"},
    {"com12:", 12, "\\\\.\\COM12"},
    {"COM7::", -1, "not a COM port"},
    {"COM:", -1, "not a COM port"},
    {"COM0:", -1, "not a COM port"},
    {"\\\\.\\COM7:", -1, "not a COM port"},
    {"COM7\n", -1, "port COM7?: not a COM port"},
    {"\x1b[2JCOM7", -1, "port ?[2JCOM7: not a COM port"},
    {"COMA", -1, "not a COM port"},
    {"LPT1", -1, "not a COM port"},
    {"CON", -1, "not a COM port"},
    {"/dev/ttyUSB0", -1, "not a COM port"},
    {"\\\\.\\", -1, "not a COM port"},
    {"\\\\?\\COM7", -1, "not a COM port"},
    {"//./COM7", -1, "not a COM port"},
    {"\\\\.\\LPT1", -1, "not a COM port"},
    {"COM00000000000007", -1, "too long"},
    {"COM000000000000\r\n", -1, "port COM000000000000?...: too long"},
    {"\\\\.\\COM7777777777777777777777", -1, "too long"},
};

class PortNameTable : public ::testing::TestWithParam<port_name_case> {};

TEST_P(PortNameTable, GivesTheDevicePathOrOneLineSayingWhy)
{
    const port_name_case &c = GetParam();
    char path[DEVICE_PATH_CAPACITY];
    char reason[PORT_NAME_REASON_CAPACITY];
    int number = com_device_path(c.given, path, sizeof path, reason, sizeof reason);
    EXPECT_EQ(number, c.number) << c.given;
    // Success must leave the reason empty, and refusal must leave the path empty.
    if (c.number > 0) {
        EXPECT_STREQ(path, c.path);
        EXPECT_STREQ(reason, "");
    } else {
        EXPECT_STREQ(path, "");
        EXPECT_NE(strstr(reason, c.path), nullptr) << reason;
        EXPECT_EQ(strchr(reason, '\n'), nullptr) << reason;
        // Requiring strlen below capacity minus one catches a reason that filled its buffer, which
        // would mean it had been cut.
        EXPECT_LT(strlen(reason), sizeof reason - 1) << "cut short: " << reason;
    }
}

INSTANTIATE_TEST_SUITE_P(Names, PortNameTable, ::testing::ValuesIn(PORT_NAME_CASES),
                         [](const ::testing::TestParamInfo<port_name_case> &info) {
                             return row_name(info.index, info.param.given);
                         });

TEST(PortName, RefusesAPathThatDoesNotFitWithoutWritingPastIt)
{
    // The x's show that a refusal clears the buffer: \\.\COM12 needs ten bytes with its
    // terminator, and only eight are given.
    char path[8] = "xxxxxxx";
    char reason[PORT_NAME_REASON_CAPACITY];
    EXPECT_EQ(com_device_path("COM12", path, sizeof path, reason, sizeof reason), -1);
    EXPECT_STREQ(path, "");
    EXPECT_NE(strstr(reason, "does not fit"), nullptr) << reason;
}

TEST(PortName, RefusesANullName)
{
    char path[DEVICE_PATH_CAPACITY];
    char reason[PORT_NAME_REASON_CAPACITY];
    // A null name gets the same reason as the empty string's row in the table.
    EXPECT_EQ(com_device_path(NULL, path, sizeof path, reason, sizeof reason), -1);
    EXPECT_NE(strstr(reason, "no port given"), nullptr);
}
