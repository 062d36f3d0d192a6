/*
 * Lists Linux serial ports and tells what sysfs knows of one. list_serial_ports first takes each
 * /sys/class/tty entry that has a device (and, for ttyS, a UART) as a row. It then joins every
 * /dev/serial/by-id alias to the row of the node it resolves to, and sorts both rows and aliases.
 * port_users scans /proc for other processes holding the same device number. look_up_adapter
 * climbs the port's sysfs device path to the USB device, reading through the optional test root.
 */
#include "port_list_posix.h"

#include <dirent.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static const char SYS_TTY[] = "/sys/class/tty";
static const char BY_ID[] = "/dev/serial/by-id";

// A ttyS entry exists for every 8250 port the driver reserved; type 0 means no UART answered.
static bool has_uart(const char *name)
{
    if (strncmp(name, "ttyS", 4) != 0)
        return true;
    char path[PATH_MAX];
    snprintf(path, sizeof path, "%s/%s/type", SYS_TTY, name);
    FILE *f = fopen(path, "r");
    if (f == NULL)
        return true;
    int type = 0;
    bool known = fscanf(f, "%d", &type) == 1;
    fclose(f);
    return !known || type != 0;
}

static bool is_char_device(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISCHR(st.st_mode);
}

// Matching by device path is what joins an alias to its hardware row. A new row starts zeroed.
// NULL comes back when the array is full or the name cannot be stored, and that name is then
// skipped.
static listed_port *row_for(listed_port *ports, int *count, int capacity, const char *device)
{
    for (int i = 0; i < *count; i++)
        if (strcmp(ports[i].device, device) == 0)
            return &ports[i];
    size_t length = strlen(device);
    if (*count >= capacity || length >= LISTED_NAME_CAPACITY)
        return NULL;
    listed_port *row = &ports[(*count)++];
    memset(row, 0, sizeof *row);
    memcpy(row->device, device, length + 1);
    return row;
}

static void add_hardware_ports(listed_port *ports, int *count, int capacity)
{
    DIR *dir = opendir(SYS_TTY);
    if (dir == NULL)
        return;
    struct dirent *e;
    while ((e = readdir(dir)) != NULL) {
        if (e->d_name[0] == '.')
            continue;
        // Only ports with a device behind them: virtual consoles and ptys have none.
        char path[PATH_MAX];
        struct stat st;
        snprintf(path, sizeof path, "%s/%s/device", SYS_TTY, e->d_name);
        // stat follows the device link, so a tty without one fails here.
        if (stat(path, &st) != 0 || !has_uart(e->d_name))
            continue;
        snprintf(path, sizeof path, "/dev/%s", e->d_name);
        if (is_char_device(path))
            row_for(ports, count, capacity, path);
    }
    closedir(dir);
}

static void add_stable_names(listed_port *ports, int *count, int capacity)
{
    DIR *dir = opendir(BY_ID);
    if (dir == NULL)
        return;
    struct dirent *e;
    while ((e = readdir(dir)) != NULL) {
        if (e->d_name[0] == '.')
            continue;
        char alias[PATH_MAX], target[PATH_MAX];
        int n = snprintf(alias, sizeof alias, "%s/%s", BY_ID, e->d_name);
        // realpath turns the alias into the node's own path, such as /dev/ttyUSB0, the form the
        // hardware rows hold; aliases too long to store are skipped.
        if (n < 0 || n >= LISTED_NAME_CAPACITY || realpath(alias, target) == NULL || !is_char_device(target))
            continue;
        listed_port *row = row_for(ports, count, capacity, target);
        // Aliases past LISTED_ALIASES_CAPACITY for one port are dropped.
        if (row != NULL && row->aliases < LISTED_ALIASES_CAPACITY)
            memcpy(row->by_id[row->aliases++], alias, (size_t)n + 1); // n < LISTED_NAME_CAPACITY
    }
    closedir(dir);
}

static int compare_names(const void *a, const void *b)
{
    // The by_id entries are char arrays, so each element pointer is the string itself.
    return strverscmp((const char *)a, (const char *)b);
}

static int compare_rows(const void *a, const void *b)
{
    return strverscmp(((const listed_port *)a)->device, ((const listed_port *)b)->device);
}

int list_serial_ports(listed_port *ports, int capacity)
{
    int count = 0;
    // Hardware ports go in first, so when capacity runs out they win over nodes known only through
    // by-id.
    add_hardware_ports(ports, &count, capacity);
    add_stable_names(ports, &count, capacity);
    for (int i = 0; i < count; i++)
        qsort(ports[i].by_id, (size_t)ports[i].aliases, sizeof ports[i].by_id[0], compare_names);
    qsort(ports, (size_t)count, sizeof ports[0], compare_rows);
    return count;
}

static bool holds_device(const char *pid, dev_t device)
{
    char dir_path[320];
    snprintf(dir_path, sizeof dir_path, "/proc/%s/fd", pid);
    DIR *fds = opendir(dir_path);
    if (fds == NULL)
        return false;
    bool holds = false;
    struct dirent *e;
    while (!holds && (e = readdir(fds)) != NULL) {
        char fd_path[600];
        struct stat st;
        snprintf(fd_path, sizeof fd_path, "%s/%s", dir_path, e->d_name);
        // stat follows each fd link to the opened file, so a character device with the port's
        // st_rdev is the port, under whatever name it was opened. A /proc/PID/fd that this user
        // may not read gives false.
        holds = e->d_name[0] != '.' && stat(fd_path, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == device;
    }
    closedir(fds);
    return holds;
}

int port_users(const char *path, char *out, size_t capacity)
{
    if (capacity > 0)
        out[0] = '\0';
    struct stat port;
    if (stat(path, &port) != 0 || !S_ISCHR(port.st_mode))
        return 0;
    DIR *proc = opendir("/proc");
    if (proc == NULL)
        return 0;
    char self[24];
    // The process's own pid is skipped, so that its own open does not count.
    snprintf(self, sizeof self, "%ld", (long)getpid());
    int found = 0;
    size_t used = 0;
    struct dirent *e;
    while ((e = readdir(proc)) != NULL) {
        // Only entries starting with 1-9 are process ids.
        if (e->d_name[0] < '1' || e->d_name[0] > '9' || strcmp(e->d_name, self) == 0 ||
            !holds_device(e->d_name, port.st_rdev))
            continue;
        char comm_path[320], name[64] = "?";
        snprintf(comm_path, sizeof comm_path, "/proc/%s/comm", e->d_name);
        FILE *f = fopen(comm_path, "re");
        if (f != NULL) {
            if (fgets(name, sizeof name, f) == NULL)
                snprintf(name, sizeof name, "?");
            fclose(f);
        }
        name[strcspn(name, "\n")] = '\0';
        // snprintf returns the untruncated length, so once output is cut short, used reaches
        // capacity and later names are counted but not written. For example, capacity 32 takes
        // "minicom (pid 812)" (17 bytes); then the 24 bytes of ", ModemManager (pid 640)" are cut
        // to 14, and used becomes 41.
        if (used < capacity) {
            int n = snprintf(out + used, capacity - used, "%s%s (pid %s)", found > 0 ? ", " : "", name, e->d_name);
            used = n < 0 ? capacity : used + (size_t)n;
        }
        found++;
    }
    closedir(proc);
    return found;
}

static const char *sysfs_root(void)
{
    const char *root = getenv("FIRMWARE_UPDATE_SYSFS_ROOT");
    // When the variable is unset, the root is empty and the paths are the system's own.
    return root != NULL ? root : "";
}

// The first line of a sysfs attribute, without its line end; false when there is none.
static bool read_attribute(const char *folder, const char *name, char *out, size_t capacity)
{
    char path[PATH_MAX];
    if (snprintf(path, sizeof path, "%s/%s", folder, name) >= (int)sizeof path)
        return false;
    FILE *f = fopen(path, "re");
    if (f == NULL)
        return false;
    bool read = fgets(out, (int)capacity, f) != NULL;
    fclose(f);
    if (!read)
        out[0] = '\0';
    out[strcspn(out, "\n")] = '\0';
    // An empty first line counts as no value.
    return read && out[0] != '\0';
}

static void find_by_id(const char *target, adapter_info *out)
{
    char folder[PATH_MAX];
    snprintf(folder, sizeof folder, "%s%s", sysfs_root(), BY_ID);
    DIR *dir = opendir(folder);
    if (dir == NULL)
        return;
    struct dirent *e;
    while ((e = readdir(dir)) != NULL) {
        if (e->d_name[0] == '.')
            continue;
        char alias[PATH_MAX], real[PATH_MAX];
        int length = snprintf(alias, sizeof alias, "%s/%s", folder, e->d_name);
        if (length < 0 || length >= (int)sizeof alias || realpath(alias, real) == NULL || strcmp(real, target) != 0)
            continue;
        // Shown as the name the system has, outside any test root.
        char name[PATH_MAX];
        int n = snprintf(name, sizeof name, "%s/%s", BY_ID, e->d_name);
        // Of several aliases for the node, the one first in strverscmp order is kept.
        if (n > 0 && n < LISTED_NAME_CAPACITY && (out->by_id[0] == '\0' || strverscmp(name, out->by_id) < 0))
            memcpy(out->by_id, name, (size_t)n + 1);
    }
    closedir(dir);
}

void look_up_adapter(const char *path, adapter_info *out)
{
    memset(out, 0, sizeof *out);
    out->latency_timer_ms = -1;
    char target[PATH_MAX];
    // realpath resolves a by-id alias or other link to the node itself, whose last component names
    // its /sys/class/tty entry.
    if (realpath(path, target) == NULL)
        return;
    find_by_id(target, out);
    const char *name = strrchr(target, '/');
    name = name != NULL ? name + 1 : target;
    char sys[PATH_MAX], folder[PATH_MAX], link[PATH_MAX];
    char sys_real[PATH_MAX];
    // sys is resolved too, so that the prefix test below compares two realpath results.
    int n = snprintf(sys, sizeof sys, "%s/sys", sysfs_root());
    if (n < 0 || n >= (int)sizeof sys || realpath(sys, sys_real) == NULL)
        return;
    n = snprintf(link, sizeof link, "%s/class/tty/%s/device", sys_real, name);
    if (n < 0 || n >= (int)sizeof link || realpath(link, folder) == NULL)
        return;
    // Up from the port's device (where an FTDI adapter's latency_timer is) to the USB device
    // that carries idVendor, idProduct and serial; never above sysfs itself.
    size_t sys_length = strlen(sys_real);
    while (strlen(folder) > sys_length && strncmp(folder, sys_real, sys_length) == 0) {
        char value[ADAPTER_TEXT_CAPACITY];
        // Only the first latency_timer met on the way up counts: the one nearest the port.
        if (out->latency_timer_ms < 0 && read_attribute(folder, "latency_timer", value, sizeof value)) {
            out->latency_timer_ms = (int)strtol(value, NULL, 10);
            const char *slash = strrchr(folder, '/');
            const char *device = slash != NULL ? slash + 1 : folder;
            if (strlen(device) < sizeof out->latency_device)
                memcpy(out->latency_device, device, strlen(device) + 1);
        }
        // The first folder with idVendor is the USB device. idProduct and serial are read from it
        // and left empty when absent, and the climb ends.
        if (read_attribute(folder, "idVendor", out->vendor, sizeof out->vendor)) {
            read_attribute(folder, "idProduct", out->product, sizeof out->product);
            read_attribute(folder, "serial", out->serial, sizeof out->serial);
            return;
        }
        // Cutting off the last component steps up to the parent folder.
        char *slash = strrchr(folder, '/');
        if (slash == NULL)
            return;
        *slash = '\0';
    }
}
