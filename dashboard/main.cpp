// firmware-update-dashboard: the plant database's read-only web server (see README.md and the
// man page): the line's page and its JSON API, from snapshots the database's reader keeps.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "api.h"
#include "http.h"
#include "options.h"

static const char PROGRAM[] = "firmware-update-dashboard";
// LISTEN_BACKLOG is passed to listen; FILES_WANTED is the open-file limit main raises toward.
enum { LISTEN_BACKLOG = 1024, FILES_WANTED = 8192 };

// Printed in full only for --help. Usage errors print one line that points to --help.
static void usage(FILE *to)
{
    fprintf(to,
            "usage: %s [--database CONNECTION] [--listen ADDRESS:PORT] [--allow-host NAME]...\n"
            "          [--answer-deadline SECONDS]\n"
            "Serves the plant database's line page and its JSON API, read-only.\n"
            "  --database CONNECTION  an ODBC connection string, e.g.\n"
            "                         \"Driver={PostgreSQL Unicode};Server=localhost;Database=records;"
            "Uid=dashboard;Pwd=...\";\n"
            "                         without it, the environment's FIRMWARE_UPDATE_DATABASE (keeps the\n"
            "                         password off the command line that ps shows)\n"
            "  --listen ADDRESS:PORT  where to listen (default 127.0.0.1:8080; [::1]:8080 for IPv6; port 0:\n"
            "                         any free one, named on the listening line)\n"
            "  --allow-host NAME      a host name browsers reach this server by (up to 8); by default only\n"
            "                         IP addresses and localhost are answered (421 for any other name)\n"
            "  --answer-deadline SECONDS  how long an answer waits on the database (default 1.5): then the\n"
            "                         page's polls get what was last read, marked stale, and searches 503\n"
            "  --help, --version\n"
            "API: /api/fixtures, /api/units?host=&usb_serial=&unit_id=&unit_serial=&since=&until=&limit=,\n"
            "/api/yield?hours=, /api/failures?limit=, /api/serials?serial= (see man %s).\n",
            PROGRAM, PROGRAM);
}

// A listening socket on the address, its port (the one taken, for port 0) in `port`; -1 with
// errno.
static int open_listener(const dashboard_options *o, int *port)
{
    // An address containing a colon is taken as IPv6 without brackets, such as ::1. The brackets
    // are added back only when the address is printed.
    bool v6 = strchr(o->address, ':') != NULL;
    struct sockaddr_storage address;
    memset(&address, 0, sizeof address);
    socklen_t length;
    if (v6) {
        struct sockaddr_in6 *a = (struct sockaddr_in6 *)&address;
        a->sin6_family = AF_INET6;
        a->sin6_port = htons((uint16_t)o->port);
        inet_pton(AF_INET6, o->address, &a->sin6_addr);
        length = sizeof *a;
    } else {
        struct sockaddr_in *a = (struct sockaddr_in *)&address;
        a->sin_family = AF_INET;
        a->sin_port = htons((uint16_t)o->port);
        inet_pton(AF_INET, o->address, &a->sin_addr);
        length = sizeof *a;
    }
    // SOCK_CLOEXEC keeps the listener out of any program this process might exec.
    int listener = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0)
        return -1;
    int on = 1;
    // Lets a restarted server bind the port while connections from the previous run are still in
    // TIME_WAIT.
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Keeps an IPv6 listener from also taking IPv4 connections, so :: means IPv6 alone.
    if (v6)
        setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    // getsockname reads back the bound address; that is how port 0 learns the port the kernel
    // chose.
    if (bind(listener, (struct sockaddr *)&address, length) != 0 || listen(listener, LISTEN_BACKLOG) != 0 ||
        getsockname(listener, (struct sockaddr *)&address, &length) != 0) {
        // close may change errno, so the failing call's errno is restored for the caller's
        // message.
        int error = errno;
        close(listener);
        errno = error;
        return -1;
    }
    *port = ntohs(v6 ? ((struct sockaddr_in6 *)&address)->sin6_port : ((struct sockaddr_in *)&address)->sin_port);
    return listener;
}

int main(int argc, char **argv)
{
    dashboard_options o;
    char reason[OPTIONS_REASON_CAPACITY];
    // The environment variable is passed in so read_options can fall back to it when --database is
    // absent.
    switch (read_options(argc, argv, getenv("FIRMWARE_UPDATE_DATABASE"), &o, reason, sizeof reason)) {
    case OPTIONS_HELP:
        usage(stdout);
        return 0;
    case OPTIONS_VERSION:
        printf("%s %s\n", PROGRAM, FWU_VERSION);
        return 0;
    case OPTIONS_USAGE:
        fprintf(stderr, "%s: %s (see %s --help)\n", PROGRAM, reason, PROGRAM);
        // Exit status 2 marks a usage error; failures further down exit with 1.
        return 2;
    default:
        break;
    }
    // SIGINT and SIGTERM are taken here, by sigwait: every other thread, the server's and the
    // database's, inherits the blocked mask.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, NULL);
    // A write to a socket the client has closed then fails with EPIPE instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    // A socket per client: hundreds of pages and slow clients need more than the usual 1024.
    struct rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < (rlim_t)FILES_WANTED) {
        // Raises the soft limit to 8192 but never past the hard limit; a failed setrlimit is
        // ignored and the current limit stays.
        files.rlim_cur = files.rlim_max < (rlim_t)FILES_WANTED ? files.rlim_max : (rlim_t)FILES_WANTED;
        setrlimit(RLIMIT_NOFILE, &files);
    }

    int port = 0;
    int listener = open_listener(&o, &port);
    if (listener < 0) {
        fprintf(stderr, "%s: cannot listen on %s:%d: %s\n", PROGRAM, o.address, o.port, strerror(errno));
        return 1;
    }
    http_settings settings;
    settings.listener = listener;
    settings.allowed_count = o.allowed_count;
    for (int i = 0; i < o.allowed_count; i++)
        settings.allowed[i] = o.allowed[i];
    // The database side starts before the HTTP server, so the first API request finds it running.
    // If the server fails to start, it is stopped again.
    api_start(o.connection, o.answer_deadline_ms);
    if (!http_start(&settings, reason, sizeof reason)) {
        fprintf(stderr, "%s: %s\n", PROGRAM, reason);
        api_stop();
        return 1;
    }
    const char *v6 = strchr(o.address, ':') != NULL ? "[" : "";
    fprintf(stderr, "%s: listening on http://%s%s%s:%d/\n", PROGRAM, v6, o.address, v6[0] != '\0' ? "]" : "", port);
    // Flushed so the listening line, with port 0's chosen port, is out before the process blocks.
    fflush(stderr);

    int signal_number = 0;
    // Blocks until SIGINT or SIGTERM. The HTTP server stops first, then the database side it calls
    // into.
    sigwait(&stops, &signal_number);
    http_stop();
    api_stop();
    return 0;
}
