/*
 * Opens ODBC connections for the writer and the reader, and turns driver diagnostics into one-line
 * reasons. odbc_open makes one ODBC 3 environment on first use and keeps it for the process. Each
 * call then allocates a connection handle, sets its time-outs and connects without prompting. On
 * failure, odbc_diagnose reads the first diagnostic, and a missing driver is explained from the
 * driver manager's list. Callers test the returned SQLSTATE with odbc_state_is and
 * odbc_missing_table.
 */
#include "odbc_common.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "connection_string.h"
#include "odbc_store.h"

// psqlODBC takes the login time-out as libpq's connect_timeout, which holds against a server that
// accepts and never answers; it ignores the connection and query time-outs, which other drivers
// take: a statement to a server that stopped answering is the watchdog's (watchdog.h).
enum { LOGIN_TIMEOUT_S = 5, CONNECTION_TIMEOUT_S = 10 };

// The environment is shared by odbc_open and by SQLDrivers in explain_missing_driver; it stays
// null until the first odbc_open succeeds in making it.
static SQLHENV environment = SQL_NULL_HENV;

void odbc_diagnose(SQLSMALLINT type, SQLHANDLE handle, char state[STATE_CAPACITY], char *reason, size_t capacity)
{
    // Five characters of SQLSTATE and a terminator.
    SQLCHAR sqlstate[STATE_CAPACITY] = "";
    SQLCHAR message[SQL_MAX_MESSAGE_LENGTH * 2] = "";
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    // `state` is left empty when the driver gives no diagnostic.
    state[0] = '\0';
    if (!SQL_SUCCEEDED(SQLGetDiagRec(type, handle, 1, sqlstate, &native, message, (SQLSMALLINT)sizeof message,
                                      &length))) {
        snprintf(reason, capacity, "the driver gave no reason");
        return;
    }
    snprintf(state, STATE_CAPACITY, "%s", (const char *)sqlstate);
    // The driver's words, its bracketed vendor prefixes and line ends taken out.
    const char *text = (const char *)message;
    // Each leading bracketed group is skipped, so "[unixODBC][Driver]could not connect" leaves
    // "could not connect".
    while (text[0] == '[' && strchr(text, ']') != NULL)
        text = strchr(text, ']') + 1;
    size_t used = 0;
    // Tabs and line ends become spaces, and leading or repeated spaces are dropped, so the reason
    // stays on one line.
    for (const char *p = text; *p != '\0' && used + 1 < capacity; p++) {
        char c = *p == '\n' || *p == '\r' || *p == '\t' ? ' ' : *p;
        if (c == ' ' && (used == 0 || reason[used - 1] == ' '))
            continue;
        reason[used++] = c;
    }
    // Trailing spaces, periods and semicolons are cut so that the SQLSTATE follows the words
    // directly.
    while (used > 0 && (reason[used - 1] == ' ' || reason[used - 1] == '.' || reason[used - 1] == ';'))
        used--;
    if (capacity > 0)
        reason[used < capacity ? used : capacity - 1] = '\0';
    // The SQLSTATE is added only when room is left after the words.
    if (used + 16 < capacity)
        snprintf(reason + used, capacity - used, " (SQLSTATE %s)", state);
}

bool odbc_state_is(const char *state, const char *prefix)
{
    // A class matches every state within it, so "08001" matches "08".
    return strncmp(state, prefix, strlen(prefix)) == 0;
}

bool odbc_missing_table(const char *state)
{
    return odbc_state_is(state, "42P01") || odbc_state_is(state, "42S02");
}

// unixODBC says "Can't open lib 'X' : file not found" (01000) for a driver it does not know,
// Windows' driver manager IM002.
static bool driver_missing(const char *state, const char *reason)
{
    // 01000 is a general warning, so the message text is needed to tell a driver library that
    // could not be opened.
    return odbc_state_is(state, "IM002") || (odbc_state_is(state, "01000") && strstr(reason, "Can't open lib") != NULL);
}

// The driver named and the ones installed, from the driver manager (SQLDrivers).
static void explain_missing_driver(const char *connection_string, char *reason, size_t capacity)
{
    char wanted[CONNECTION_REASON_CAPACITY];
    // Without a DRIVER key, a DSN names what is missing; the text is built in `words` first
    // because `reason` is also one of its arguments.
    if (!connection_value(connection_string, "driver", wanted, sizeof wanted)) {
        if (connection_value(connection_string, "dsn", wanted, sizeof wanted)) {
            char words[STORE_REASON_CAPACITY];
            snprintf(words, sizeof words, "the data source '%.100s' or its driver is not installed (%s)", wanted, reason);
            snprintf(reason, capacity, "%s", words);
        }
        return;
    }
    char installed[512] = "";
    size_t used = 0;
    SQLCHAR name[256], attributes[8];
    SQLSMALLINT name_length = 0, attributes_length = 0;
    SQLUSMALLINT direction = SQL_FETCH_FIRST;
    // SQLDrivers lists from SQL_FETCH_FIRST and then SQL_FETCH_NEXT; once snprintf reports a cut,
    // `used` reaches sizeof installed and the loop ends.
    while (SQL_SUCCEEDED(SQLDrivers(environment, direction, name, (SQLSMALLINT)sizeof name, &name_length, attributes,
                                    (SQLSMALLINT)sizeof attributes, &attributes_length)) &&
           used < sizeof installed) {
        int n = snprintf(installed + used, sizeof installed - used, "%s%s", used > 0 ? ", " : "", (const char *)name);
        used = n < 0 ? sizeof installed : used + (size_t)n;
        direction = SQL_FETCH_NEXT;
    }
#if defined(_WIN32)
    static const char INSTALL[] = "psqlODBC's installer brings PostgreSQL Unicode";
#else
    static const char INSTALL[] = "Debian's package odbc-postgresql brings PostgreSQL Unicode";
#endif
    snprintf(reason, capacity, "no ODBC driver '%.100s' is installed (installed: %s; %s)", wanted,
             installed[0] != '\0' ? installed : "none", INSTALL);
}

int odbc_open(const char *connection_string, bool read_only, SQLHDBC *opened, char *reason, size_t capacity)
{
    char state[STATE_CAPACITY];
    *opened = SQL_NULL_HDBC;
    if (environment == SQL_NULL_HENV) {
        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &environment))) {
            snprintf(reason, capacity, "no ODBC driver manager");
            // The handle is reset to null so that a later call tries to allocate it again.
            environment = SQL_NULL_HENV;
            return STORE_UNREACHABLE;
        }
        // ODBC 3 needs the version set on the environment before any connection handle is
        // allocated from it.
        SQLSetEnvAttr(environment, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0);
    }
    SQLHDBC handle = SQL_NULL_HDBC;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, environment, &handle))) {
        odbc_diagnose(SQL_HANDLE_ENV, environment, state, reason, capacity);
        return STORE_UNREACHABLE;
    }
    // Both time-outs are set before SQLDriverConnect, as the login time-out must be; their results
    // are not checked.
    SQLSetConnectAttr(handle, SQL_ATTR_LOGIN_TIMEOUT, (SQLPOINTER)(intptr_t)LOGIN_TIMEOUT_S, 0);
    SQLSetConnectAttr(handle, SQL_ATTR_CONNECTION_TIMEOUT, (SQLPOINTER)(intptr_t)CONNECTION_TIMEOUT_S, 0);
    // A hint the driver may take (SQL Server's does; psqlODBC ignores it, see odbc_read.cpp).
    if (read_only)
        SQLSetConnectAttr(handle, SQL_ATTR_ACCESS_MODE, (SQLPOINTER)SQL_MODE_READ_ONLY, 0);
    // SQLDriverConnect fills `out` with the completed connection string, which is not read here.
    SQLCHAR out[1024];
    SQLSMALLINT out_length = 0;
    SQLRETURN r = SQLDriverConnect(handle, NULL, (SQLCHAR *)connection_string, SQL_NTS, out,
                                    (SQLSMALLINT)sizeof out, &out_length, SQL_DRIVER_NOPROMPT);
    if (!SQL_SUCCEEDED(r)) {
        odbc_diagnose(SQL_HANDLE_DBC, handle, state, reason, capacity);
        if (driver_missing(state, reason))
            explain_missing_driver(connection_string, reason, capacity);
        // On failure the handle is freed and `*opened` stays SQL_NULL_HDBC; on success the caller
        // owns the handle.
        SQLFreeHandle(SQL_HANDLE_DBC, handle);
        return STORE_UNREACHABLE;
    }
    *opened = handle;
    return STORE_OK;
}
