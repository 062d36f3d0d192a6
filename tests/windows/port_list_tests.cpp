/*
 * Tests two functions from port_list_win32.h. usb_serial_from_instance_id is checked against a
 * table of device instance ids, each paired with the serial it should give. list_com_ports is run
 * against a SERIALCOMM map that each test writes into the registry. The fixture saves the map's
 * string values in SetUp, writes them back in TearDown, and removes any device keys a test made,
 * so every test sees only the map it wrote. The last test also adds Enum keys holding ClassGUID,
 * FriendlyName and a Device Parameters PortName, and expects those rows to carry the friendly name
 * and USB serial.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "../row_name.h"
#include "port_list_win32.h"
#include "test_registry.h"

static const char SERIALCOMM[] = "HARDWARE\\DEVICEMAP\\SERIALCOMM";
static const char PORTS_CLASS_GUID[] = "{4D36E978-E325-11CE-BFC1-08002BE10318}";

struct instance_id_case {
    const char *id;
    const char *serial; // empty: none
};

// The table expects a USB id to give its last segment. An FTDIBUS id gives its third '+' field
// with a trailing A or B dropped ("A12345A" gives "A12345"), while a trailing X is kept. Ids whose
// last segment holds '&', ids with no last segment, other buses, the empty id and an overlong
// serial give none.
static const instance_id_case INSTANCE_ID_CASES[] = {
    {"USB\\VID_0403&PID_6001\\A12345", "A12345"},
    {"usb\\vid_2341&pid_0043\\75833353035351F0D1A1", "75833353035351F0D1A1"},
    {"FTDIBUS\\VID_0403+PID_6001+A12345A\\0000", "A12345"},
    {"FTDIBUS\\VID_0403+PID_6010+FT4XYZB\\0000", "FT4XYZ"},
    {"FTDIBUS\\VID_0403+PID_6001+A12345X\\0000", "A12345X"},
    {"FTDIBUS\\VID_0403+PID_6001\\0000", ""},
    {"USB\\VID_1A86&PID_7523\\5&1A2B3C4D&0&2", ""},
    {"USB\\VID_0403&PID_6010&MI_00\\6&2F1A3C9&0&0000", ""},
    {"USB\\VID_0403&PID_6001", ""},
    {"USB\\VID_0403&PID_6001\\", ""},
    {"ACPI\\PNP0501\\1", ""},
    {"ROOT\\PORTS\\0000", ""},
    {"", ""},
    {"USB\\VID_0403&PID_6001\\THIS_SERIAL_IS_FAR_TOO_LONG_FOR_ANY_USB_DEVICE_TO_CARRY_AND_IS_DROPPED", ""},
};

class InstanceIdTable : public ::testing::TestWithParam<instance_id_case> {};

TEST_P(InstanceIdTable, FindsTheUsbSerialNumberOrNone)
{
    const instance_id_case &c = GetParam();
    // Pre-filled so that the empty expectation also checks that the output is cleared when no
    // serial is found, not left as it was.
    char serial[USB_SERIAL_CAPACITY] = "left over";
    // The return is 1 when a serial was found and 0 otherwise; the id is printed with any failure.
    EXPECT_EQ(usb_serial_from_instance_id(c.id, serial, sizeof serial), c.serial[0] != '\0' ? 1 : 0) << c.id;
    EXPECT_STREQ(serial, c.serial) << c.id;
}

INSTANTIATE_TEST_SUITE_P(Ids, InstanceIdTable, ::testing::ValuesIn(INSTANCE_ID_CASES),
                         [](const ::testing::TestParamInfo<instance_id_case> &info) {
                             return row_name(info.index, info.param.id);
                         });

// An FTDI adapter and a USB device as their drivers leave them in the registry: the port's
// name beside the latency timer, the friendly name, the Ports class.
static const char FTDI_DEVICE[] = "SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS\\VID_0403+PID_6001+WPT123A";
static const char USB_DEVICE[] = "SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_2341&PID_0043";
static const char USB_INSTANCE[] = "SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_2341&PID_0043\\WPT777";

// SERIALCOMM replaced for the test and put back after it; the devices made taken away.
class ListComPorts : public ::testing::Test {
protected:
    // SERIALCOMM's string values as they were before the test, written back in TearDown.
    registry_values saved;
    void SetUp() override { saved = read_registry_strings(SERIALCOMM); }
    void TearDown() override
    {
        write_registry_strings(SERIALCOMM, saved);
        // The instance trees go first, so the parent keys below can be empty when their removal is
        // tried.
        delete_registry_tree(FTDI_DEVICE);
        delete_registry_tree(USB_INSTANCE);
        // Removed only when no other instance key is left under it.
        delete_registry_key_if_empty(USB_DEVICE);
        delete_registry_key_if_empty("SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS");
    }
};

// Joins the row names with single spaces, e.g. rows COM3 and COM12 give "COM3 COM12", so the whole
// list is compared at once.
static std::string names(const com_port_row *rows, int count)
{
    std::string text;
    for (int i = 0; i < count; i++)
        text += std::string(i ? " " : "") + rows[i].name;
    return text;
}

TEST_F(ListComPorts, GivesTheMapsComPortsOnceEachInAscendingOrder)
{
    // The expected "COM3 COM12 COM21 COM100" keeps the duplicate COM3 once, drops LPT1,
    // "\\.\COM4", COM0 and COM1000, and orders by number, so COM100 comes after COM21.
    ASSERT_TRUE(write_registry_strings(SERIALCOMM, {{"\\Device\\Serial11", "COM12"},
                                                    {"\\Device\\Serial2", "COM3"},
                                                    {"\\Device\\VCP0", "COM100"},
                                                    {"\\Device\\Serial20", "COM21"},
                                                    {"\\Device\\Other", "COM3"},
                                                    {"\\Device\\Parallel0", "LPT1"},
                                                    {"\\Device\\Odd", "\\\\.\\COM4"},
                                                    {"\\Device\\Zero", "COM0"},
                                                    {"\\Device\\Big", "COM1000"}}));
    static com_port_row rows[COM_LIST_ROWS];
    int count = list_com_ports(rows, COM_LIST_ROWS);
    EXPECT_EQ(names(rows, count), "COM3 COM12 COM21 COM100");
    // Asserted before rows[3] is read, so a shorter list stops the test instead of reading rows
    // never filled.
    ASSERT_EQ(count, 4);
    EXPECT_EQ(rows[0].number, 3);
    EXPECT_EQ(rows[3].number, 100);
}

TEST_F(ListComPorts, StopsAtTheRowsGiven)
{
    ASSERT_TRUE(write_registry_strings(SERIALCOMM, {{"\\Device\\Serial0", "COM1"}, {"\\Device\\Serial1", "COM2"},
                                                    {"\\Device\\Serial2", "COM3"}}));
    com_port_row rows[3];
    // Every byte is set to 0x55, so the third row's number stays 0x55555555 unless list_com_ports
    // writes past the two rows it was given.
    memset(rows, 0x55, sizeof rows);
    EXPECT_EQ(list_com_ports(rows, 2), 2);
    EXPECT_EQ(rows[2].number, 0x55555555) << "a row past the capacity was written";
    EXPECT_EQ(list_com_ports(rows, 0), 0);
}

TEST_F(ListComPorts, AnEmptyMapGivesNoPorts)
{
    // An empty list deletes every value, leaving SERIALCOMM present but empty.
    ASSERT_TRUE(write_registry_strings(SERIALCOMM, {}));
    com_port_row rows[4];
    EXPECT_EQ(list_com_ports(rows, 4), 0);
}

TEST_F(ListComPorts, NamesEachPortsDeviceAndItsUsbSerialNumberWhereWindowsKnowsThem)
{
    std::string ftdi = std::string(FTDI_DEVICE) + "\\0000";
    std::string usb = USB_INSTANCE;
    // Each device gets the Ports class GUID, a friendly name and a PortName under Device
    // Parameters, the values list_com_ports is expected to match against the map.
    ASSERT_TRUE(set_registry_string(ftdi.c_str(), "ClassGUID", PORTS_CLASS_GUID));
    ASSERT_TRUE(set_registry_string(ftdi.c_str(), "FriendlyName", "USB Serial Port (COM21)"));
    ASSERT_TRUE(set_registry_string((ftdi + "\\Device Parameters").c_str(), "PortName", "COM21"));
    ASSERT_TRUE(set_registry_string(usb.c_str(), "ClassGUID", PORTS_CLASS_GUID));
    ASSERT_TRUE(set_registry_string(usb.c_str(), "FriendlyName", "Arduino Uno (COM22)"));
    ASSERT_TRUE(set_registry_string((usb + "\\Device Parameters").c_str(), "PortName", "COM22"));
    // COM3 has no device key, so its row is expected with an empty friendly name and serial.
    ASSERT_TRUE(write_registry_strings(SERIALCOMM, {{"\\Device\\VCP0", "COM21"},
                                                    {"\\Device\\USBSER000", "COM22"},
                                                    {"\\Device\\Serial2", "COM3"}}));
    static com_port_row rows[COM_LIST_ROWS];
    int count = list_com_ports(rows, COM_LIST_ROWS);
    ASSERT_EQ(names(rows, count), "COM3 COM21 COM22");
    EXPECT_STREQ(rows[0].friendly_name, "");
    EXPECT_STREQ(rows[0].usb_serial, "");
    EXPECT_STREQ(rows[1].friendly_name, "USB Serial Port (COM21)");
    // The FTDI id's third '+' field "WPT123A" gives "WPT123", its trailing A dropped as in the
    // instance-id table.
    EXPECT_STREQ(rows[1].usb_serial, "WPT123");
    EXPECT_STREQ(rows[2].friendly_name, "Arduino Uno (COM22)");
    EXPECT_STREQ(rows[2].usb_serial, "WPT777");
}
