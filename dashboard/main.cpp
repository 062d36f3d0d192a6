// firmware-update-dashboard: the plant database's read-only web server (see README.md and the
// man page): the line's page and its JSON API, over one read-only ODBC connection.
#include <atomic>
#include <chrono>
#include <errno.h>
#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <thread>

#include "api.h"
#include "http.h"
#include "options.h"

static const char PROGRAM[] = "firmware-update-dashboard";
enum { STOP_POLL_MS = 20 };

static void usage(FILE *to)
{
    fprintf(to,
            "usage: %s [--database CONNECTION] [--listen ADDRESS:PORT]\n"
            "Serves the plant database's line page and its JSON API, read-only.\n"
            "  --database CONNECTION  an ODBC connection string, e.g.\n"
            "                         \"Driver={PostgreSQL Unicode};Server=localhost;Database=records;"
            "Uid=dashboard;Pwd=...\";\n"
            "                         without it, the environment's FIRMWARE_UPDATE_DATABASE (keeps the\n"
            "                         password off the command line that ps shows)\n"
            "  --listen ADDRESS:PORT  where to listen (default 127.0.0.1:8080; [::1]:8080 for IPv6; port 0:\n"
            "                         any free one, named on the listening line)\n"
            "  --help, --version\n"
            "API: /api/fixtures, /api/units?host=&usb_serial=&unit_id=&since=&until=&limit=, /api/yield?hours=,\n"
            "/api/failures?limit= (see man %s).\n",
            PROGRAM, PROGRAM);
}

int main(int argc, char **argv)
{
    dashboard_options o;
    char reason[OPTIONS_REASON_CAPACITY];
    switch (read_options(argc, argv, getenv("FIRMWARE_UPDATE_DATABASE"), &o, reason, sizeof reason)) {
    case OPTIONS_HELP:
        usage(stdout);
        return 0;
    case OPTIONS_VERSION:
        printf("%s %s\n", PROGRAM, FWU_VERSION);
        return 0;
    case OPTIONS_USAGE:
        fprintf(stderr, "%s: %s (see %s --help)\n", PROGRAM, reason, PROGRAM);
        return 2;
    default:
        break;
    }
    // SIGINT and SIGTERM are taken by one thread that stops the server: every other thread,
    // the library's included, inherits the blocked mask.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, NULL);
    signal(SIGPIPE, SIG_IGN);

    httplib::Server server;
    add_routes(&server);
    errno = 0;
    int port = o.port != 0 ? (server.bind_to_port(o.address, o.port) ? o.port : -1) : server.bind_to_any_port(o.address);
    if (port < 0) {
        int error = errno;
        fprintf(stderr, "%s: cannot listen on %s:%d: %s\n", PROGRAM, o.address, o.port,
                error != 0 ? strerror(error) : "the address is in use or not this machine's");
        return 1;
    }
    const char *v6 = strchr(o.address, ':') != NULL ? "[" : "";
    fprintf(stderr, "%s: listening on http://%s%s%s:%d/\n", PROGRAM, v6, o.address, v6[0] != '\0' ? "]" : "", port);
    fflush(stderr);
    api_start(o.connection);

    // A stop asked for before the server runs waits for it to run; the server may also end by
    // itself, and then wakes the stopper with a stop of its own.
    std::atomic<bool> listen_over(false), stop_asked(false);
    std::thread stopper([&server, &stops, &listen_over, &stop_asked] {
        int signal_number = 0;
        sigwait(&stops, &signal_number);
        stop_asked = true;
        while (!listen_over) {
            if (server.is_running()) {
                server.stop();
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(STOP_POLL_MS));
        }
    });
    bool listened = server.listen_after_bind();
    listen_over = true;
    if (!stop_asked)
        kill(getpid(), SIGTERM);
    stopper.join();
    api_stop();
    if (!listened) {
        fprintf(stderr, "%s: the server stopped: %s\n", PROGRAM, strerror(errno));
        return 1;
    }
    return 0;
}
