#include "pty_port.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

void log_event(const options *o, const char *text)
{
    if (!o->quiet)
        fprintf(stderr, "devsim: %s\n", text);
}

// The slave is left raw and without CLOCAL for the next connection: Wine's SetCommState on a
// pty only reports success when its call changes something, and turning CLOCAL on is that.
// Stale bytes from an earlier connection are thrown away at the same time.
static void prepare_slave(const char *path)
{
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return;
    termios t;
    if (tcgetattr(fd, &t) == 0) {
        cfmakeraw(&t);
        t.c_cflag &= ~(tcflag_t)CLOCAL;
        tcsetattr(fd, TCSANOW, &t);
    }
    tcflush(fd, TCIOFLUSH);
    close(fd);
}

static void link_port(const options *o, const port *p)
{
    if (!o->link)
        return;
    char tmp[PATH_CAPACITY + 8];
    snprintf(tmp, sizeof tmp, "%s.new", o->link);
    unlink(tmp);
    if (symlink(p->slave_path, tmp) != 0 || rename(tmp, o->link) != 0)
        fprintf(stderr, "devsim: cannot link %s to %s: %s\n", o->link, p->slave_path, strerror(errno));
}

bool open_port(const options *o, port *p)
{
    p->master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (p->master < 0 || grantpt(p->master) != 0 || unlockpt(p->master) != 0 ||
        ptsname_r(p->master, p->slave_path, sizeof p->slave_path) != 0) {
        fprintf(stderr, "devsim: cannot open a pseudo-terminal: %s\n", strerror(errno));
        if (p->master >= 0)
            close(p->master);
        p->master = -1;
        return false;
    }
    termios t;
    if (tcgetattr(p->master, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(p->master, TCSANOW, &t);
    }
    prepare_slave(p->slave_path);
    p->tool_open = false;
    link_port(o, p); // before the port is announced, so the link is there once it is read
    printf("devsim: port %s\n", p->slave_path);
    fflush(stdout);
    return true;
}

void close_port(const options *o, port *p)
{
    if (p->master >= 0)
        close(p->master);
    p->master = -1;
    p->tool_open = false;
    if (o->link)
        unlink(o->link);
}

bool track_connection(const options *o, port *p)
{
    if (p->master < 0)
        return false;
    pollfd pfd;
    pfd.fd = p->master;
    pfd.events = POLLIN;
    pfd.revents = 0;
    poll(&pfd, 1, 0);
    bool open_now = !(pfd.revents & POLLHUP);
    if (open_now && !p->tool_open) {
        p->tool_open = true;
        log_event(o, "the tool opened the port");
    } else if (!open_now && p->tool_open) {
        p->tool_open = false;
        prepare_slave(p->slave_path);
        log_event(o, "the tool closed the port");
        return true;
    }
    return false;
}

void wait_for_port(const port *p, uint64_t timeout_ns)
{
    timespec ts;
    ts.tv_sec = (time_t)(timeout_ns / 1000000000u);
    ts.tv_nsec = (long)(timeout_ns % 1000000000u);
    if (p->master < 0) {
        nanosleep(&ts, nullptr);
        return;
    }
    pollfd pfd;
    pfd.fd = p->master;
    pfd.events = POLLIN;
    pfd.revents = 0;
    int r = ppoll(&pfd, 1, &ts, nullptr);
    if (r > 0 && (pfd.revents & POLLHUP)) {
        // With nobody on the slave side poll reports the hang-up at once, every time: sleep
        // instead of spinning.
        nanosleep(&ts, nullptr);
    }
}
