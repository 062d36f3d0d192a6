// The serial ports on Linux (ports.h): ttys held for this process alone (serial/port_posix.h),
// listed with their /dev/serial/by-id names and their adapters from sysfs.
#include "ports.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "command_line.h"
#include "port_list_posix.h"
#include "port_posix.h"

int print_port_list(void)
{
    static listed_port ports[LISTED_PORTS_CAPACITY];
    int count = list_serial_ports(ports, LISTED_PORTS_CAPACITY);
    for (int i = 0; i < count; i++) {
        fputs(ports[i].device, stdout);
        for (int a = 0; a < ports[i].aliases; a++)
            printf("  %s", ports[i].by_id[a]);
        fputc('\n', stdout);
    }
    return EXIT_VERIFIED;
}

// Any path may be a tty: one that is not is refused when its process opens it.
bool port_name_usable(const char *, char *, size_t)
{
    return true;
}

port_handle open_update_port(const char *path, char *reason, size_t capacity)
{
    return open_posix_port(path, LINE_BAUD_RATE, READ_END_FRAME, reason, capacity);
}

void close_update_port(port_handle port)
{
    close_posix_port(port);
}

int port_failure(port_handle port, char *what, size_t capacity)
{
    int error = posix_port_error(port);
    if (error == 0)
        return PORT_WORKS;
    snprintf(what, capacity, "%s", strerror(error));
    return error == EIO || error == ENXIO || error == ENODEV ? PORT_GONE : PORT_FAILED;
}

const char *port_notice(port_handle port, const char *)
{
    return posix_port_notice(port);
}

int port_other_users(const char *path, char *out, size_t capacity)
{
    return port_users(path, out, capacity);
}

void look_up_port_adapter(const char *path, adapter_info *out)
{
    look_up_adapter(path, out);
}
