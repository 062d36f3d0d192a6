// What a user refused a port ("permission denied") can do about it, told from the port's
// permissions: joining its group helps only where the group may read and write it.
#pragma once

#include <stddef.h>

struct port_permissions {
    unsigned mode;     // st_mode: the file's type and permission bits
    const char *owner; // the owner's and group's names (or numbers, as text)
    const char *group;
    bool is_owner;     // this process's user owns it (then only the owner's bits apply)
    bool in_group;     // this process has that group already
};

// One line (no line end) into `out`, beginning "permission denied".
void explain_port_access(const port_permissions *p, char *out, size_t capacity);
