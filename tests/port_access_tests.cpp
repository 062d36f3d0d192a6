#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>

#include "port_access.h"
#include "row_name.h"

struct port_access_case {
    const char *name;
    unsigned mode;
    const char *owner;
    const char *group;
    bool is_owner;
    bool in_group;
    const char *says; // the whole line
};

static const port_access_case PORT_ACCESS_CASES[] = {
    // The group may read and write: joining it is the fix.
    {"adapter of dialout", S_IFCHR | 0660, "root", "dialout", false, false,
     "permission denied: add the user to the dialout group (sudo usermod -aG dialout $USER) and log in again"},
    {"group with read and write only", S_IFCHR | 0760, "root", "uucp", false, false,
     "permission denied: add the user to the uucp group (sudo usermod -aG uucp $USER) and log in again"},
    // A terminal's group may only write: tty would not help, and is no group to hand out.
    {"pseudo-terminal of tty", S_IFCHR | 0620, "root", "tty", false, false,
     "permission denied: it is crw--w---- root:tty, which only root may read and write; a USB adapter can be given "
     "to the dialout group by a udev rule (man firmware-update)"},
    {"group may only read", S_IFCHR | 0640, "root", "dialout", false, false,
     "permission denied: it is crw-r----- root:dialout, which only root may read and write; a USB adapter can be "
     "given to the dialout group by a udev rule (man firmware-update)"},
    // The root group would open the whole system.
    {"root group", S_IFCHR | 0660, "root", "root", false, false,
     "permission denied: it is crw-rw---- root:root, which only root and the root group may read and write; a USB "
     "adapter can be given to the dialout group by a udev rule (man firmware-update)"},
    {"owner is a user", S_IFCHR | 0600, "alice", "dialout", false, false,
     "permission denied: it is crw------- alice:dialout, which only alice may read and write; a USB adapter can be "
     "given to the dialout group by a udev rule (man firmware-update)"},
    {"no one", S_IFCHR | 0000, "alice", "dialout", false, false,
     "permission denied: it is c--------- alice:dialout, which no one but root may read and write; a USB adapter "
     "can be given to the dialout group by a udev rule (man firmware-update)"},
    {"names unknown", S_IFCHR | 0600, "1234", "5678", false, false,
     "permission denied: it is crw------- 1234:5678, which only 1234 may read and write; a USB adapter can be given "
     "to the dialout group by a udev rule (man firmware-update)"},
    // Already in the group, or open to all: the permissions are not what refused it.
    {"already in the group", S_IFCHR | 0660, "root", "dialout", false, true,
     "permission denied, though its permissions (crw-rw---- root:dialout) let this user read and write it: an "
     "access control list or a security module refuses it"},
    // The owner's bits are the owner's alone: its group's do not apply to it.
    {"owner without read", S_IFCHR | 0260, "alice", "dialout", true, false,
     "permission denied: it is c-w-rw---- alice:dialout, which only the dialout group may read and write; a USB "
     "adapter can be given to the dialout group by a udev rule (man firmware-update)"},
    {"open to everyone", S_IFCHR | 0666, "root", "root", false, false,
     "permission denied, though its permissions (crw-rw-rw- root:root) let this user read and write it: an access "
     "control list or a security module refuses it"},
};

class PortAccessTable : public ::testing::TestWithParam<port_access_case> {};

// Catches advice that names a group which may not read and write the port (or the root group).
TEST_P(PortAccessTable, AdvisesWhatTheSystemsPermissionsAllow)
{
    const port_access_case &c = GetParam();
    port_permissions p = {c.mode, c.owner, c.group, c.is_owner, c.in_group};
    char line[256];
    explain_port_access(&p, line, sizeof line);
    EXPECT_STREQ(line, c.says);
}

INSTANTIATE_TEST_SUITE_P(Permissions, PortAccessTable, ::testing::ValuesIn(PORT_ACCESS_CASES),
                         [](const ::testing::TestParamInfo<port_access_case> &info) {
                             return row_name(info.index, info.param.name);
                         });

// A long group name is cut at the buffer, never written past it.
TEST(PortAccess, CutsALongLineToItsBuffer)
{
    char group[300];
    memset(group, 'g', sizeof group - 1);
    group[sizeof group - 1] = '\0';
    port_permissions p = {S_IFCHR | 0620, "root", group, false, false};
    char line[64];
    line[sizeof line - 1] = 'x';
    explain_port_access(&p, line, sizeof line - 1);
    EXPECT_EQ(strlen(line), sizeof line - 2);
    EXPECT_EQ(line[sizeof line - 1], 'x');
}
