/*
 * Turns the dashboard's arguments and the database environment value into a dashboard_options.
 * read_options first fills every field with its default, then walks argv left to right, returning
 * at the first help, version or error, and passes each --listen value to read_listen, which checks
 * and stores the address and port. The connection string is checked for its shape only after every
 * argument has been read, so a bad --listen is reported before a bad connection. The struct keeps
 * pointers into argv and into the environment value rather than copies, so both must outlive it.
 */
#include "options.h"

#include <arpa/inet.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "connection_string.h"

// Five digits hold every port up to 65535, and the limit also stops the digit loop before an int
// could overflow.
enum { PORT_MAX = 65535, PORT_DIGITS_MAX = 5 };

static const char DEFAULT_ADDRESS[] = "127.0.0.1";
static const int DEFAULT_PORT = 8080;

bool read_listen(const char *text, dashboard_options *o, char *reason, size_t capacity)
{
    // The last colon is taken, so the colons inside a bracketed IPv6 address stay in the address:
    // in "[::1]:8080" the port is "8080".
    const char *colon = strrchr(text, ':');
    if (colon == NULL) {
        snprintf(reason, capacity, "--listen takes ADDRESS:PORT, such as 127.0.0.1:8080");
        return false;
    }
    size_t address_length = (size_t)(colon - text);
    const char *port = colon + 1;
    size_t digits = strspn(port, "0123456789");
    int number = 0;
    // Past five digits the value is refused below anyway, and the loop reads only the first five
    // so the sum stays small.
    for (size_t i = 0; i < digits && i < PORT_DIGITS_MAX; i++)
        number = number * 10 + (port[i] - '0');
    // Port 0 passes, for any free port, while "80x", an empty port and "123456" do not.
    if (digits == 0 || digits > PORT_DIGITS_MAX || port[digits] != '\0' || number > PORT_MAX) {
        snprintf(reason, capacity, "--listen: the port must be a number from 1 to %d (or 0: any free one)", PORT_MAX);
        return false;
    }
    char address[ADDRESS_CAPACITY];
    // Brackets mark IPv6 and are stripped: "[::1]" gives "::1" with length 3. Without them the
    // text is read as IPv4.
    bool v6 = address_length >= 2 && text[0] == '[' && text[address_length - 1] == ']';
    const char *from = v6 ? text + 1 : text;
    size_t length = v6 ? address_length - 2 : address_length;
    // An address of 64 bytes or more could not fit with its terminator.
    if (length == 0 || length >= sizeof address) {
        snprintf(reason, capacity, "--listen: give the address to listen on, such as 127.0.0.1 or [::1]");
        return false;
    }
    memcpy(address, from, length);
    address[length] = '\0';
    // Only the unbracketed word is mapped, so "[localhost]" is refused by inet_pton.
    if (!v6 && strcmp(address, "localhost") == 0)
        snprintf(address, sizeof address, "%s", DEFAULT_ADDRESS);
    // Sixteen bytes fit either family's binary form, and the bytes are only checked, not kept.
    unsigned char binary[16];
    if (inet_pton(v6 ? AF_INET6 : AF_INET, address, binary) != 1) {
        snprintf(reason, capacity,
                 "--listen: '%.*s' is not an IPv4 address (such as 127.0.0.1 or 0.0.0.0) nor an IPv6 one in "
                 "brackets (such as [::1])",
                 (int)(address_length > 60 ? 60 : address_length), text);
        return false;
    }
    // The options change only after every check, so a refused value leaves the earlier address and
    // port.
    snprintf(o->address, sizeof o->address, "%s", address);
    o->port = number;
    return true;
}

int read_options(int argc, char **argv, const char *environment_connection, dashboard_options *o, char *reason,
                 size_t capacity)
{
    // An empty environment value counts as unset.
    o->connection = environment_connection != NULL && environment_connection[0] != '\0' ? environment_connection
                                                                                         : NULL;
    // Defaults are set before any argument is read, so the fields hold them even on an early
    // return.
    snprintf(o->address, sizeof o->address, "%s", DEFAULT_ADDRESS);
    o->port = DEFAULT_PORT;
    o->allowed_count = 0;
    o->answer_deadline_ms = ANSWER_DEADLINE_DEFAULT_MS;
    bool listen_given = false, database_given = false;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0)
            return OPTIONS_HELP;
        if (strcmp(a, "--version") == 0)
            return OPTIONS_VERSION;
        const char *value = NULL;
        // The prefix form takes "--listen=VALUE", and a longer word such as "--listenx" matches
        // nothing and is reported as unknown.
        bool listen = strcmp(a, "--listen") == 0 || strncmp(a, "--listen=", 9) == 0;
        bool database = strcmp(a, "--database") == 0 || strncmp(a, "--database=", 11) == 0;
        bool allow = strcmp(a, "--allow-host") == 0 || strncmp(a, "--allow-host=", 13) == 0;
        bool deadline = strcmp(a, "--answer-deadline") == 0 || strncmp(a, "--answer-deadline=", 18) == 0;
        if (!listen && !database && !allow && !deadline) {
            // An unknown option is named; a connection string (it may hold a password) is not.
            if (a[0] == '-')
                snprintf(reason, capacity, "unknown option '%.40s'", a);
            else
                snprintf(reason, capacity,
                         "unexpected argument %d: the options are --database, --listen, --allow-host and "
                         "--answer-deadline", i);
            return OPTIONS_USAGE;
        }
        const char *name = listen ? "--listen" : database ? "--database" : allow ? "--allow-host" : "--answer-deadline";
        // The first '=' ends the option name, since no name holds one, so later '=' signs stay in
        // the value, as in --database=DSN=plant. Without an '=' the next argument is consumed as
        // the value, even when it starts with "--".
        const char *equals = strchr(a, '=');
        if (equals != NULL)
            value = equals + 1;
        else if (i + 1 < argc)
            value = argv[++i];
        if (value == NULL) {
            snprintf(reason, capacity, "%s needs a value", name);
            return OPTIONS_USAGE;
        }
        // Only --listen and --database are refused when repeated. A repeated --answer-deadline
        // keeps its last value, and --allow-host collects up to ALLOWED_HOSTS_MAX names.
        if ((listen && listen_given) || (database && database_given)) {
            snprintf(reason, capacity, "%s is given twice", name);
            return OPTIONS_USAGE;
        }
        if (deadline) {
            // Seconds, with at most three decimals: 0.1 to 60.
            char *end = NULL;
            double seconds = strtod(value, &end);
            // The character check refuses signs, exponents and words such as "inf" that strtod
            // would accept.
            bool plain = end != value && *end == '\0' && strspn(value, "0123456789.") == strlen(value);
            if (!plain || !(seconds * 1000 >= ANSWER_DEADLINE_MIN_MS && seconds * 1000 <= ANSWER_DEADLINE_MAX_MS)) {
                snprintf(reason, capacity, "--answer-deadline takes seconds from %g to %g, such as 1.5",
                         ANSWER_DEADLINE_MIN_MS / 1000.0, ANSWER_DEADLINE_MAX_MS / 1000.0);
                return OPTIONS_USAGE;
            }
            // lround rounds to the nearest millisecond: "1.5" gives 1500, and "0.1234" gives 123.
            o->answer_deadline_ms = (int)lround(seconds * 1000);
        } else if (allow) {
            static const char NAME_CHARACTERS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-";
            size_t length = strlen(value);
            if (length == 0 || length > HOST_NAME_MAX_LENGTH || strspn(value, NAME_CHARACTERS) != length) {
                snprintf(reason, capacity, "--allow-host takes a host name (letters, digits, '.' and '-'), such as "
                                           "dashboard.plant.example");
                return OPTIONS_USAGE;
            }
            if (o->allowed_count == ALLOWED_HOSTS_MAX) {
                snprintf(reason, capacity, "--allow-host is given more than %d times", (int)ALLOWED_HOSTS_MAX);
                return OPTIONS_USAGE;
            }
            // The pointer into argv is kept, and the same name given twice takes two places.
            o->allowed[o->allowed_count++] = value;
        } else if (listen) {
            listen_given = true;
            if (!read_listen(value, o, reason, capacity))
                return OPTIONS_USAGE;
        } else {
            database_given = true;
            o->connection = value;
        }
    }
    // This is reached with the environment's value when --database never appeared.
    if (o->connection == NULL) {
        snprintf(reason, capacity, "no database: give --database CONNECTION, or set FIRMWARE_UPDATE_DATABASE");
        return OPTIONS_USAGE;
    }
    char why[CONNECTION_REASON_CAPACITY];
    // The checker's own reason lands in `why` and is dropped, and `reason` names only where the
    // string came from.
    if (check_connection_string(o->connection, why, sizeof why) != 0) {
        // The checker's reason may quote a part, which may be a password's piece: not shown.
        snprintf(reason, capacity,
                 "%s is not a connection string: KEY=VALUE parts between semicolons, a value holding ';' in "
                 "braces, such as Driver={PostgreSQL Unicode};Server=...;Uid=...;Pwd={...}",
                 database_given ? "--database" : "FIRMWARE_UPDATE_DATABASE");
        return OPTIONS_USAGE;
    }
    return OPTIONS_RUN;
}
