/*
 * Picks one of three explanations for a refused port from its mode bits. When only the group's
 * bits would allow access, it says to join the group. When the bits already allow this user, it
 * blames an access control list or a security module. Otherwise it says who may read and write the
 * port.
 */
#include "port_access.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

enum { MODE_TEXT_CAPACITY = 11 };

static bool may_read_and_write(unsigned mode, unsigned read, unsigned write)
{
    return (mode & read) != 0 && (mode & write) != 0;
}

// As ls shows it: crw-rw----.
static void mode_text(unsigned mode, char out[MODE_TEXT_CAPACITY])
{
    static const char letters[] = "rwxrwxrwx";
    out[0] = S_ISCHR(mode) ? 'c' : S_ISREG(mode) ? '-' : S_ISDIR(mode) ? 'd' : '?';
    for (int i = 0; i < 9; i++)
        out[1 + i] = (mode & (0400u >> i)) != 0 ? letters[i] : '-';
    out[MODE_TEXT_CAPACITY - 1] = '\0';
}

void explain_port_access(const port_permissions *p, char *out, size_t capacity)
{
    bool owner_may = may_read_and_write(p->mode, S_IRUSR, S_IWUSR);
    bool group_may = may_read_and_write(p->mode, S_IRGRP, S_IWGRP);
    bool others_may = may_read_and_write(p->mode, S_IROTH, S_IWOTH);
    // The root group would open far more than ports; and an owner's own bits are all that apply.
    bool group_helps = group_may && !p->is_owner && strcmp(p->group, "root") != 0 && strcmp(p->group, "0") != 0;
    if (group_helps && !p->in_group) {
        snprintf(out, capacity,
                 "permission denied: add the user to the %s group (sudo usermod -aG %s $USER) and log in again",
                 p->group, p->group);
        return;
    }
    char mode[MODE_TEXT_CAPACITY];
    mode_text(p->mode, mode);
    // Only one class is checked: the owner's bits for the owner, else the group's bits for a
    // member, else the others' bits.
    bool user_may = p->is_owner ? owner_may : p->in_group ? group_may : others_may;
    if (user_may) {
        snprintf(out, capacity,
                 "permission denied, though its permissions (%s %s:%s) let this user read and write it: an access "
                 "control list or a security module refuses it",
                 mode, p->owner, p->group);
        return;
    }
    char who[160];
    // For example, crw------- root:root leaves only owner_may true, giving "only root may".
    if (owner_may && group_may)
        snprintf(who, sizeof who, "only %s and the %s group may", p->owner, p->group);
    else if (owner_may)
        snprintf(who, sizeof who, "only %s may", p->owner);
    else if (group_may)
        snprintf(who, sizeof who, "only the %s group may", p->group);
    else
        snprintf(who, sizeof who, "no one but root may");
    snprintf(out, capacity,
             "permission denied: it is %s %s:%s, which %s read and write; a USB adapter can be given to the "
             "dialout group by a udev rule (man firmware-update)",
             mode, p->owner, p->group, who);
}
