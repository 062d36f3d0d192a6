#include "port_posix.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <linux/serial.h>
#include <stdarg.h>
#include <poll.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "port_access.h"
#include "port_list_posix.h"
#include "printf_format.h"

// Linux's device numbers of pseudo-terminal slaves (/dev/pts/N).
enum { UNIX98_PTY_SLAVE_FIRST = 136, UNIX98_PTY_SLAVE_LAST = 143 };

struct held_port {
    int fd;
    port_read_end read_end;
    int error;            // the first read or write error, or hang-up (0: none)
    struct termios found; // the settings to put back on close
    struct serial_struct serial; // the driver's serial flags as found, to put back on close
    bool used;
    bool serial_found;    // the driver's serial flags were read, and low latency asked for
    char notice[PORT_NOTICE_CAPACITY];
    sent_frame sent;
};

static held_port held[OPEN_PORTS_CAPACITY];

static speed_t speed_for(uint32_t baud)
{
    switch (baud) {
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 230400: return B230400;
    default: return B115200;
    }
}

static held_port *held_by(int fd)
{
    for (int i = 0; i < OPEN_PORTS_CAPACITY; i++)
        if (held[i].used && held[i].fd == fd)
            return &held[i];
    return NULL;
}

static void say(char *reason, size_t capacity, const char *format, ...) PRINTF_FORMAT(3, 4);

static void say(char *reason, size_t capacity, const char *format, ...)
{
    if (reason == NULL || capacity == 0)
        return;
    va_list args;
    va_start(args, format);
    vsnprintf(reason, capacity, format, args);
    va_end(args);
}

// Permission is what a new user meets first: the advice follows the port's permissions.
static void explain_denied(const char *path, char *reason, size_t capacity)
{
    struct stat st;
    if (stat(path, &st) != 0) {
        say(reason, capacity, "permission denied, and its permissions cannot be read either: %s", strerror(errno));
        return;
    }
    char owner[64], group[64];
    struct passwd *pw = getpwuid(st.st_uid);
    struct group *gr = getgrgid(st.st_gid);
    if (pw != NULL && pw->pw_name != NULL)
        snprintf(owner, sizeof owner, "%s", pw->pw_name);
    else
        snprintf(owner, sizeof owner, "%lu", (unsigned long)st.st_uid);
    if (gr != NULL && gr->gr_name != NULL)
        snprintf(group, sizeof group, "%s", gr->gr_name);
    else
        snprintf(group, sizeof group, "%lu", (unsigned long)st.st_gid);
    static gid_t groups[NGROUPS_MAX];
    int count = getgroups(NGROUPS_MAX, groups);
    bool in_group = getegid() == st.st_gid;
    for (int i = 0; i < count && !in_group; i++)
        in_group = groups[i] == st.st_gid;
    port_permissions p = {(unsigned)st.st_mode, owner, group, geteuid() == st.st_uid, in_group};
    explain_port_access(&p, reason, capacity);
}

// Those that have the port open, where this user may see them: the one holding it is among them.
static void explain_busy(const char *path, const char *what, char *reason, size_t capacity)
{
    char users[PORT_REASON_CAPACITY];
    if (port_users(path, users, sizeof users) > 0)
        say(reason, capacity, "%s: %s", what, users);
    else
        say(reason, capacity, "%s", what);
}

static void explain_open_error(int error, const char *path, char *reason, size_t capacity)
{
    switch (error) {
    case ENOENT: say(reason, capacity, "no such port"); break;
    case ENXIO:
    case ENODEV: say(reason, capacity, "the port's device is not there (unplugged?)"); break;
    case EBUSY: explain_busy(path, "busy: another program holds it open exclusively", reason, capacity); break;
    case EACCES:
    case EPERM: explain_denied(path, reason, capacity); break;
    default: say(reason, capacity, "cannot open it: %s", strerror(error)); break;
    }
}

static bool is_pseudo_terminal(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && major(st.st_rdev) >= UNIX98_PTY_SLAVE_FIRST &&
           major(st.st_rdev) <= UNIX98_PTY_SLAVE_LAST;
}

static bool set_line(int fd, uint32_t baud, const struct termios *found)
{
    struct termios tio = *found;
    cfmakeraw(&tio);
    tio.c_cflag &= ~(tcflag_t)(CSIZE | PARODD | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | PARENB | CLOCAL | CREAD;
    tio.c_iflag &= ~(tcflag_t)(IXON | IXOFF | IXANY | INPCK);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    cfsetispeed(&tio, speed_for(baud));
    cfsetospeed(&tio, speed_for(baud));
    // A pseudo-terminal has no line to frame and always drops the parity bit; when that is the
    // only change left (a pty a killed run left raw at this speed), tcsetattr says EINVAL.
    bool pseudo = is_pseudo_terminal(fd);
    if (tcsetattr(fd, TCSANOW, &tio) != 0 && !(pseudo && errno == EINVAL))
        return false;
    // tcsetattr succeeds when any one of the changes took: look at what the driver kept.
    struct termios now;
    const tcflag_t framing = CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS;
    if (tcgetattr(fd, &now) != 0 || cfgetospeed(&now) != speed_for(baud))
        return false;
    return pseudo || (now.c_cflag & framing) == (tio.c_cflag & framing);
}

// An FTDI adapter holds what it received until its latency timer runs out (16 ms by default),
// and every block waits for its acknowledgement: ASYNC_LOW_LATENCY makes the driver set 1 ms.
// A port that cannot (a pseudo-terminal, a driver without it) is used as it is.
static void ask_for_low_latency(held_port *slot, int fd, const char *path)
{
    slot->serial_found = false;
    slot->notice[0] = '\0';
    struct serial_struct serial;
    if (ioctl(fd, TIOCGSERIAL, &serial) == 0) {
        slot->serial = serial;
        slot->serial_found = true;
        if (!(serial.flags & ASYNC_LOW_LATENCY)) {
            serial.flags |= ASYNC_LOW_LATENCY;
            ioctl(fd, TIOCSSERIAL, &serial);
        }
    }
    adapter_info adapter;
    look_up_adapter(path, &adapter);
    if (adapter.latency_timer_ms > 1)
        snprintf(slot->notice, sizeof slot->notice,
                 "the adapter's latency timer is %d ms, which each answer may wait: set it to 1 ms with "
                 "'echo 1 | sudo tee /sys/bus/usb-serial/devices/%s/latency_timer', or for good with a udev rule "
                 "(man firmware-update)",
                 adapter.latency_timer_ms, adapter.latency_device);
}

port_handle open_posix_port(const char *path, uint32_t baud, port_read_end read_end, char *reason,
                            size_t capacity)
{
    say(reason, capacity, "%s", "");
    held_port *slot = NULL;
    for (int i = 0; i < OPEN_PORTS_CAPACITY && slot == NULL; i++)
        if (!held[i].used)
            slot = &held[i];
    if (slot == NULL) {
        say(reason, capacity, "too many ports open at once");
        return INVALID_HANDLE_VALUE;
    }
    // Without O_NONBLOCK the open of a real tty waits for carrier detect until CLOCAL is set.
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        explain_open_error(errno, path, reason, capacity);
        return INVALID_HANDLE_VALUE;
    }
    struct termios found;
    if (tcgetattr(fd, &found) != 0) {
        say(reason, capacity, "not a serial port (%s)", strerror(errno));
        close(fd);
        return INVALID_HANDLE_VALUE;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            explain_busy(path, "busy: another firmware-update (or a program that locks ports) is using it", reason,
                         capacity);
        else
            say(reason, capacity, "cannot lock it: %s", strerror(errno));
        close(fd);
        return INVALID_HANDLE_VALUE;
    }
    if (ioctl(fd, TIOCEXCL) != 0) {
        say(reason, capacity, "cannot have it to this program alone: %s", strerror(errno));
        close(fd);
        return INVALID_HANDLE_VALUE;
    }
    if (!set_line(fd, baud, &found)) {
        say(reason, capacity, "cannot set it to %u baud, 8 data bits, even parity, one stop bit", (unsigned)baud);
        tcsetattr(fd, TCSANOW, &found);
        ioctl(fd, TIOCNXCL);
        close(fd);
        return INVALID_HANDLE_VALUE;
    }
    // The adapter powers the device; its modem lines stay quiet, as on Win32. A pseudo-terminal
    // has no modem lines and refuses: that is no error.
    int lines = TIOCM_DTR | TIOCM_RTS;
    ioctl(fd, TIOCMBIC, &lines);
    int flags = fcntl(fd, F_GETFL);
    if (flags != -1)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    ask_for_low_latency(slot, fd, path);
    slot->used = true;
    slot->fd = fd;
    slot->read_end = read_end;
    slot->error = 0;
    slot->sent.length = 0;
    slot->found = found;
    return fd;
}

void close_posix_port(port_handle handle)
{
    if (handle == INVALID_HANDLE_VALUE)
        return;
    held_port *p = held_by(handle);
    if (p != NULL) {
        // Whatever was not sent yet would go out at the restored settings: it goes nowhere.
        tcflush(handle, TCIOFLUSH);
        tcsetattr(handle, TCSANOW, &p->found);
        if (p->serial_found)
            ioctl(handle, TIOCSSERIAL, &p->serial);
        ioctl(handle, TIOCNXCL);
        p->used = false;
    }
    close(handle);
}

static uint32_t now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint32_t)((uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u);
}

static void note_error(held_port *p, int error)
{
    if (p != NULL && p->error == 0)
        p->error = error != 0 ? error : EIO;
}

const char *posix_port_notice(port_handle handle)
{
    held_port *p = held_by(handle);
    return p != NULL ? p->notice : "";
}

int posix_port_error(port_handle handle)
{
    held_port *p = held_by(handle);
    return p != NULL ? p->error : 0;
}

int32_t read_port(port_handle handle, uint8_t *buffer, int32_t capacity)
{
    if (handle == INVALID_HANDLE_VALUE || capacity <= 0)
        return 0;
    held_port *p = held_by(handle);
    reply_read r = {p != NULL ? p->read_end : READ_END_GAP, now_ms()};
    int32_t count = 0;
    while (count < capacity) {
        uint32_t wait = reply_wait_ms(&r, p != NULL ? &p->sent : NULL, buffer, count, now_ms());
        if (wait == 0)
            break;
        struct pollfd pfd = {handle, POLLIN, 0};
        int ready = poll(&pfd, 1, (int)wait);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break; // the silence or the total ran out
        if (!(pfd.revents & POLLIN)) {
            // The other side is gone: like Win32 on a closed line, give up at once with nothing.
            note_error(p, EIO);
            break;
        }
        ssize_t got = read(handle, buffer + count, (size_t)(capacity - count));
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got <= 0) {
            // A tty reads 0 bytes after a hang-up only (VMIN and VTIME are 0, but poll said ready).
            note_error(p, got < 0 ? errno : EIO);
            break;
        }
        count += (int32_t)got;
    }
    return count;
}

int32_t write_port(port_handle handle, const uint8_t *buffer, int32_t count)
{
    if (handle == INVALID_HANDLE_VALUE)
        return 0;
    held_port *p = held_by(handle);
    if (p != NULL)
        keep_sent_frame(&p->sent, buffer, count);
    int32_t done = 0;
    while (done < count) {
        ssize_t put = write(handle, buffer + done, (size_t)(count - done));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            note_error(p, put < 0 ? errno : EIO);
            break;
        }
        done += (int32_t)put;
    }
    return done;
}

void purge_port(port_handle handle)
{
    if (handle != INVALID_HANDLE_VALUE)
        tcflush(handle, TCIOFLUSH);
}

void flush_port(port_handle handle)
{
    if (handle != INVALID_HANDLE_VALUE)
        tcdrain(handle);
}
