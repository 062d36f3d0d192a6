/*
 * Reads stat's device and inode into `out`; a failing stat gives false, leaving `out` unwritten.
 */
#include "file_identity.h"

#include <sys/stat.h>

bool file_identity_of(const char *path, file_identity *out)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return false;
    out->volume = (uint64_t)st.st_dev;
    out->file = (uint64_t)st.st_ino;
    return true;
}
