/*
 * Tests ftdi_latency_ms, which finds an FTDI port's LatencyTimer in the registry, and
 * latency_notice, which builds the advice text from that value. SetUpTestSuite writes made-up
 * device keys under FTDIBUS, and TearDownTestSuite removes them again. Each parameterised case
 * then looks up one port name and checks the number read and the notice given for it.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "../row_name.h"
#include "ftdi_latency_win32.h"
#include "test_registry.h"

// Each device key gets "\\0000\\Device Parameters" appended to reach its values.
static const char FTDIBUS[] = "SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS\\";

// FTDI devices as the driver leaves them, made for the tests: the device, its instance, and
// what Device Parameters holds.
struct ftdi_key {
    const char *device;
    const char *port;     // PortName, or null for none
    int latency;          // LatencyTimer as a DWORD, or -1 for none
    const char *as_text;  // LatencyTimer as a string instead, or null
};

// The rows cover a DWORD timer, one set to 1, a lowercase PortName, no timer at all, the timer
// stored as a string, and no PortName.
static const ftdi_key FTDI_KEYS[] = {
    {"VID_0403+PID_6001+WPL016A", "COM31", 16, NULL},
    {"VID_0403+PID_6015+WPL001A", "COM32", 1, NULL},
    {"VID_0403+PID_6014+WPL002A", "com33", 2, NULL},
    {"VID_0403+PID_6010+WPLNONA", "COM34", -1, NULL},
    {"VID_0403+PID_6011+WPLTXTA", "COM35", -1, "16"},
    {"VID_0403+PID_6001+WPLNOPA", NULL, 16, NULL},
};

struct latency_case {
    const char *port;
    int latency_ms;
    const char *notice; // a piece the notice must hold, or "" for none
};

// COM31 and com31 find the same key, and COM33 finds "com33", so names match whatever their case;
// the notice repeats the name as asked. COM3 and COM3111 must not match COM31 by prefix. The
// string-typed timer of COM35 reads as unknown. COM32 at 1 ms gets no notice.
static const latency_case LATENCY_CASES[] = {
    {"COM31", 16, "latency timer is 16 ms"},
    {"com31", 16, "Device Manager, under Ports: com31, Properties, Port Settings, Advanced, Latency Timer"},
    {"COM32", 1, ""},
    {"COM33", 2, "latency timer is 2 ms"},
    {"COM34", LATENCY_UNKNOWN, ""},
    {"COM35", LATENCY_UNKNOWN, ""},
    {"COM3", LATENCY_UNKNOWN, ""},
    {"COM3111", LATENCY_UNKNOWN, ""},
    {"", LATENCY_UNKNOWN, ""},
};

class FtdiLatencyTable : public ::testing::TestWithParam<latency_case> {
protected:
    static void SetUpTestSuite()
    {
        for (const ftdi_key &k : FTDI_KEYS) {
            std::string parameters = std::string(FTDIBUS) + k.device + "\\0000\\Device Parameters";
            ASSERT_TRUE(set_registry_string(parameters.c_str(), "PortStyle", "ours"));
            if (k.port != NULL) {
                ASSERT_TRUE(set_registry_string(parameters.c_str(), "PortName", k.port));
            }
            if (k.latency >= 0) {
                ASSERT_TRUE(set_registry_dword(parameters.c_str(), "LatencyTimer", (DWORD)k.latency));
            }
            if (k.as_text != NULL) {
                // Only the row without a DWORD timer gets this string, so its LatencyTimer is a
                // string alone.
                ASSERT_TRUE(set_registry_string(parameters.c_str(), "LatencyTimer", k.as_text));
            }
        }
    }
    static void TearDownTestSuite()
    {
        for (const ftdi_key &k : FTDI_KEYS)
            delete_registry_tree((std::string(FTDIBUS) + k.device).c_str());
        // Only removed when empty, so FTDIBUS keys the tests did not make stay.
        delete_registry_key_if_empty("SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS");
    }
};

TEST_P(FtdiLatencyTable, ReadsThePortsTimerAndGivesTheNoticeAboveOneMillisecond)
{
    const latency_case &c = GetParam();
    int latency = ftdi_latency_ms(c.port);
    EXPECT_EQ(latency, c.latency_ms) << c.port;
    char notice[LATENCY_NOTICE_CAPACITY];
    int length = latency_notice(c.port, latency, notice, sizeof notice);
    // The returned length always matches the text written, and that is 0 when no notice is given.
    EXPECT_EQ(length, (int)strlen(notice));
    if (c.notice[0] == '\0') {
        EXPECT_STREQ(notice, "");
    } else {
        EXPECT_NE(strstr(notice, c.notice), nullptr) << notice;
        EXPECT_NE(strstr(notice, "set it to 1 ms"), nullptr) << notice;
        // No line break: the notice is one line.
        EXPECT_EQ(strchr(notice, '\n'), nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(Ports, FtdiLatencyTable, ::testing::ValuesIn(LATENCY_CASES),
                         [](const ::testing::TestParamInfo<latency_case> &info) {
                             // Rows are named from their index and port, which also covers the
                             // empty port name.
                             return row_name(info.index, info.param.port);
                         });

TEST(LatencyNotice, IsOneWholeLineOrNothing)
{
    char notice[LATENCY_NOTICE_CAPACITY];
    EXPECT_GT(latency_notice("COM998", 255, notice, sizeof notice), 0);
    EXPECT_STREQ(notice,
                 "the adapter's latency timer is 255 ms, which each answer may wait: set it to 1 ms in Device Manager, "
                 "under Ports: COM998, Properties, Port Settings, Advanced, Latency Timer (msec)");
    char small[40] = "left over";
    // A 40-byte buffer cannot hold the notice: it gives 0 and empties the buffer rather than
    // leaving a part or the old text.
    EXPECT_EQ(latency_notice("COM7", 16, small, sizeof small), 0) << "a notice cut short is none";
    EXPECT_STREQ(small, "");
    // An unknown timer and a timer of 0 both give no notice.
    EXPECT_EQ(latency_notice("COM7", LATENCY_UNKNOWN, notice, sizeof notice), 0);
    EXPECT_EQ(latency_notice("COM7", 0, notice, sizeof notice), 0);
}
