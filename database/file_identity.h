// What tells one file from another under the same name: a file rotated away and made again
// (moved and created) has the name but not the identity. POSIX: the device and inode;
// Windows: the volume serial number and the file index (GetFileInformationByHandle).
#pragma once

#include <stdint.h>

struct file_identity {
    uint64_t volume;
    uint64_t file;
};

// The identity of the file at `path` (UTF-8): false when it cannot be had.
bool file_identity_of(const char *path, file_identity *out);
