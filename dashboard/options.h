// firmware-update-dashboard's command line: --database CONNECTION (or the environment's
// FIRMWARE_UPDATE_DATABASE, which keeps a password off the command line that ps shows),
// --listen ADDRESS:PORT, --allow-host NAME (repeated), --answer-deadline SECONDS, --help, --version.
#pragma once

#include <stddef.h>

enum { ADDRESS_CAPACITY = 64, OPTIONS_REASON_CAPACITY = 320, ALLOWED_HOSTS_MAX = 8, HOST_NAME_MAX_LENGTH = 253 };
// How long an answer waits on the database before it is given from what is kept, or 503.
enum { ANSWER_DEADLINE_DEFAULT_MS = 1500, ANSWER_DEADLINE_MIN_MS = 100, ANSWER_DEADLINE_MAX_MS = 60000 };

struct dashboard_options {
    const char *connection;
    char address[ADDRESS_CAPACITY]; // numeric IPv4 or IPv6, as the socket takes it
    int port; // 0: any free port, which the listening line names
    int allowed_count;
    const char *allowed[ALLOWED_HOSTS_MAX]; // host names a browser may reach this server by
    int answer_deadline_ms;
};

enum { OPTIONS_RUN = 0, OPTIONS_HELP = 1, OPTIONS_VERSION = 2, OPTIONS_USAGE = 3 };

// OPTIONS_RUN with `o` filled; OPTIONS_HELP or OPTIONS_VERSION; OPTIONS_USAGE with one line in
// `reason`. `environment_connection` is FIRMWARE_UPDATE_DATABASE's value, or null.
int read_options(int argc, char **argv, const char *environment_connection, dashboard_options *o, char *reason,
                 size_t capacity);
// ADDRESS:PORT ("127.0.0.1:8080", "[::1]:8080", "localhost:8080") into `o`: false with `reason`.
bool read_listen(const char *text, dashboard_options *o, char *reason, size_t capacity);
