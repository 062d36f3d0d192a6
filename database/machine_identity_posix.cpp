// The machine's identity on Linux (machine_identity.h).
#include "machine_identity.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

// The identity in the file at `path`: true, or false with why appended to `why`.
static bool read_identity(const char *path, char *out, size_t capacity, char *why, size_t why_capacity)
{
    size_t used = strlen(why);
    const char *sep = used > 0 ? "; " : "";
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        snprintf(why + used, why_capacity - used, "%s%s: %s", sep, path, strerror(errno));
        return false;
    }
    char text[MACHINE_ID_CAPACITY + 8];
    ssize_t n = read(fd, text, sizeof text);
    close(fd);
    if (n > 0 && take_machine_identity(text, (size_t)n, out, capacity))
        return true;
    // "uninitialized" on a first boot, an empty file in a container's image.
    snprintf(why + used, why_capacity - used, "%s%s holds no machine id", sep, path);
    return false;
}

bool read_machine_identity(char *out, size_t capacity, char *why, size_t why_capacity)
{
    why[0] = '\0';
    // systemd's file first; D-Bus keeps its own on systems without systemd.
    return read_identity("/etc/machine-id", out, capacity, why, why_capacity) ||
           read_identity("/var/lib/dbus/machine-id", out, capacity, why, why_capacity);
}
