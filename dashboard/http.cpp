/*
 * Serves the dashboard over libmicrohttpd, one thread per connection. answer checks each request
 * in turn (request count, body, method, Host), then sends / and /static/ paths from the built-in
 * page files and /api/ paths to answer_api, whose deliver callback sends the JSON. Every response
 * goes out through send, which adds the same security headers. http_start copies the settings into
 * file-level state that answer reads on every request, so it must run before any request arrives.
 * count_requests seeds a per-connection counter that answer increments, closing a connection after
 * its hundredth request.
 */
#include "http.h"

#include <microhttpd.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <arpa/inet.h>

#include "api.h"
#include "page_files.h"

enum {
    PARAMETERS_MAX = 32,
    // At most this many connections at once, each with its own thread of THREAD_STACK bytes: 2000
    // × 512 KiB is about 1000 MiB of stack address space.
    CONNECTIONS_MAX = 2000,
    // The request line and headers must fit: beyond, 414 or 431, and nothing more is read.
    CONNECTION_MEMORY = 16 * 1024,
    // Seconds a connection may sit idle before the library closes it.
    IDLE_TIMEOUT_S = 5,
    REQUESTS_PER_CONNECTION = 100,
    THREAD_STACK = 512 * 1024,
    STATUS_BAD_REQUEST = 400,
    STATUS_NOT_FOUND = 404,
    STATUS_METHOD_NOT_ALLOWED = 405,
    STATUS_TOO_LARGE = 413,
    STATUS_MISDIRECTED = 421
};

static const char JSON_TYPE[] = "application/json; charset=utf-8";
static const char TEXT_TYPE[] = "text/plain; charset=utf-8";

// Set by http_start and cleared by http_stop; null while no server runs.
static struct MHD_Daemon *daemon_running = NULL;
// Copies only the pointers to the allowed names, so the caller's strings must outlive the daemon.
static http_settings settings;

// Takes the text from the last dot and compares it exactly and case-sensitively with the table.
// For example, fonts/a.woff2 gives font/woff2, while v1.2/readme has a slash after its dot and
// gets application/octet-stream, as does any unknown extension.
const char *content_type(const char *path)
{
    static const struct {
        const char *extension, *type;
    } TYPES[] = {
        {".html", "text/html; charset=utf-8"},      {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
        {".json", "application/json; charset=utf-8"}, {".map", "application/json; charset=utf-8"},
        {".svg", "image/svg+xml"},                  {".png", "image/png"},
        {".ico", "image/x-icon"},                   {".woff2", "font/woff2"},
        {".woff", "font/woff"},                     {".txt", "text/plain; charset=utf-8"},
    };
    const char *dot = strrchr(path, '.');
    if (dot != NULL && strchr(dot, '/') == NULL)
        for (const auto &t : TYPES)
            if (strcmp(dot, t.extension) == 0)
                return t.type;
    return "application/octet-stream";
}

bool host_allowed(const char *host, const char *const *allowed, int count)
{
    char name[HOST_NAME_CAPACITY];
    size_t length = strlen(host);
    // Empty values are refused, and so are values of 300 characters or more, before anything is
    // copied; this keeps the memcpy below inside name.
    if (length == 0 || length >= sizeof name)
        return false;
    // [v6]:port, [v6], name:port, name
    const char *end = host + length;
    // A bracketed IPv6 literal ends after its closing bracket; otherwise the first colon starts
    // the port. So [::1]:8080 keeps [::1], and host:8080 keeps host.
    if (host[0] == '[') {
        const char *close = strchr(host, ']');
        if (close == NULL)
            return false;
        end = close + 1;
    } else if (strchr(host, ':') != NULL) {
        end = strchr(host, ':');
    }
    // Whatever follows the name must be a colon and at least one digit. Both host: and host:80x
    // are refused.
    if (*end != '\0' && (*end != ':' || end[1] == '\0' || strspn(end + 1, "0123456789") != strlen(end + 1)))
        return false;
    length = (size_t)(end - host);
    memcpy(name, host, length);
    name[length] = '\0';
    unsigned char binary[16];
    // A bracketed name is accepted only if the text between the brackets parses as IPv6; the
    // allowed list plays no part.
    if (name[0] == '[') {
        name[length - 1] = '\0';
        return inet_pton(AF_INET6, name + 1, binary) == 1;
    }
    // An address cannot be rebound to another server: only names are checked.
    if (inet_pton(AF_INET, name, binary) == 1 || strcasecmp(name, "localhost") == 0)
        return true;
    // Allowed names compare case-insensitively, as DNS names do.
    for (int i = 0; i < count; i++)
        if (strcasecmp(name, allowed[i]) == 0)
            return true;
    return false;
}

// Linear search of the built-in page files by exact path; null when there is no match.
static const page_file *find_page_file(const char *path)
{
    for (int i = 0; i < PAGE_FILE_COUNT; i++)
        if (strcmp(PAGE_FILES[i].path, path) == 0)
            return &PAGE_FILES[i];
    return NULL;
}

// Every answer goes out through here: the page kept to its own files, and a connection closed
// after its hundredth request.
static MHD_Result send(struct MHD_Connection *connection, unsigned status, const void *body, size_t length,
                       enum MHD_ResponseMemoryMode memory, const char *type, const char *cache, bool close)
{
    // The memory mode decides whether the library copies the body. Persistent is used for built-in
    // files and literals, must-copy for API bodies that are valid only during deliver.
    struct MHD_Response *response = MHD_create_response_from_buffer(length, (void *)body, memory);
    if (response == NULL)
        return MHD_NO;
    // No inline script, nothing from elsewhere: the page works with no internet and no script
    // can be injected into it.
    MHD_add_response_header(response, "Content-Security-Policy", "default-src 'self'");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(response, "X-Frame-Options", "DENY");
    MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    if (cache != NULL)
        MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, cache);
    if (close)
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    // The queued response keeps its own reference, so destroying ours here does not cancel it.
    MHD_Result queued = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return queued;
}

static MHD_Result send_text(struct MHD_Connection *connection, unsigned status, const char *text, bool close)
{
    return send(connection, status, text, strlen(text), MHD_RESPMEM_PERSISTENT, TEXT_TYPE, NULL, close);
}

// Carries the connection and its close flag into deliver, and brings the queue result back to
// answer.
struct api_answer {
    struct MHD_Connection *connection;
    bool close;
    MHD_Result result;
};

// If answer_api never calls this, answer returns the MHD_NO that a.result starts with.
static void deliver(void *context, int status, const char *body, size_t length)
{
    api_answer *a = (api_answer *)context;
    a->result = send(a->connection, (unsigned)status, body, length, MHD_RESPMEM_MUST_COPY, JSON_TYPE, "no-store",
                     a->close);
}

struct parameter_list {
    api_parameter items[PARAMETERS_MAX];
    int count;
    bool too_many;
};

static MHD_Result each_parameter(void *context, enum MHD_ValueKind kind, const char *key, size_t key_size,
                                 const char *value, size_t value_size)
{
    (void)kind;
    (void)key_size;
    parameter_list *list = (parameter_list *)context;
    // A parameter past PARAMETERS_MAX stops the walk and marks the list, so answer replies 400
    // instead of silently dropping parameters.
    if (list->count == PARAMETERS_MAX) {
        list->too_many = true;
        return MHD_NO;
    }
    // A key with no value arrives with a null value and is stored as an empty string of length
    // zero.
    list->items[list->count++] = {key, value != NULL ? value : "", value != NULL ? value_size : 0};
    return MHD_YES;
}

static void count_requests(void *context, struct MHD_Connection *connection, void **socket_context,
                           enum MHD_ConnectionNotificationCode code)
{
    (void)context;
    (void)connection;
    // Seeds the counter in the library's per-socket slot; answer reads it and increments it on
    // each request.
    if (code == MHD_CONNECTION_NOTIFY_STARTED)
        *socket_context = (void *)(uintptr_t)1; // the first request
}

static MHD_Result answer(void *context, struct MHD_Connection *connection, const char *url, const char *method,
                         const char *version, const char *upload_data, size_t *upload_size, void **request_context)
{
    (void)context;
    (void)version;
    (void)upload_data;
    (void)upload_size;
    (void)request_context;
    const union MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    bool close = false;
    if (info != NULL) {
        // The count lives in the connection's own context, which the library hands back by address.
        void **counter = (void **)&info->socket_context;
        uintptr_t served = (uintptr_t)*counter;
        *counter = (void *)(served + 1);
        // served is this request's number on the connection, so the 100th request is answered with
        // Connection: close.
        close = served >= REQUESTS_PER_CONNECTION;
    }
    // A body is never read: answered at once, the connection closed behind it.
    const char *length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    // Content-Length: 0 counts as no body. Any Transfer-Encoding, or any other length, gets 413,
    // and close is forced to true.
    if (MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING) != NULL ||
        (length != NULL && strcmp(length, "0") != 0))
        return send_text(connection, STATUS_TOO_LARGE, "this server takes no request bodies\n", true);
    if (strcmp(method, MHD_HTTP_METHOD_GET) != 0 && strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
        return send_text(connection, STATUS_METHOD_NOT_ALLOWED, "refused\n", close);
    const char *host = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
    // A request with no Host header passes this check. A refused name always closes the
    // connection.
    if (host != NULL && !host_allowed(host, settings.allowed, settings.allowed_count))
        return send_text(connection, STATUS_MISDIRECTED,
                         "this server does not answer to that host name (see --allow-host)\n", true);
    const page_file *file = NULL;
    // Only an exact / maps to index.html. A bare /static/ with nothing after it falls through to
    // 404.
    if (strcmp(url, "/") == 0)
        file = find_page_file("index.html");
    else if (strncmp(url, "/static/", 8) == 0 && url[8] != '\0')
        file = find_page_file(url + 8);
    if (file != NULL)
        return send(connection, MHD_HTTP_OK, file->bytes, file->length, MHD_RESPMEM_PERSISTENT,
                    content_type(file->path), "no-cache", close);
    if (strncmp(url, "/api/", 5) != 0)
        return send_text(connection, STATUS_NOT_FOUND, "not found\n", close);
    parameter_list parameters;
    parameters.count = 0;
    parameters.too_many = false;
    // each_parameter fills the list and stops the walk once it holds PARAMETERS_MAX.
    MHD_get_connection_values_n(connection, MHD_GET_ARGUMENT_KIND, each_parameter, &parameters);
    api_answer a = {connection, close, MHD_NO};
    if (parameters.too_many) {
        static const char TOO_MANY[] = "{\"error\": \"too many parameters\"}";
        deliver(&a, STATUS_BAD_REQUEST, TOO_MANY, sizeof TOO_MANY - 1);
    } else {
        // Skipping the five characters of /api/ turns /api/yield into yield.
        answer_api(url + 5, parameters.items, parameters.count, deliver, &a);
    }
    return a.result;
}

bool http_start(const http_settings *given, char *reason, size_t capacity)
{
    // The copy has to be in place before the daemon starts, because answer reads it from the first
    // request on.
    settings = *given;
    // A thread per connection: an answer that waits on the database holds up no other, and a
    // slow or idle client holds only its own thread, memory and socket.
    daemon_running = MHD_start_daemon(
        MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL_INTERNAL_THREAD, 0, NULL, NULL, answer, NULL,
        MHD_OPTION_LISTEN_SOCKET, settings.listener, MHD_OPTION_CONNECTION_LIMIT, (unsigned)CONNECTIONS_MAX,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, (size_t)CONNECTION_MEMORY, MHD_OPTION_CONNECTION_TIMEOUT,
        (unsigned)IDLE_TIMEOUT_S, MHD_OPTION_THREAD_STACK_SIZE, (size_t)THREAD_STACK, MHD_OPTION_NOTIFY_CONNECTION,
        count_requests, NULL, MHD_OPTION_END);
    if (daemon_running == NULL) {
        snprintf(reason, capacity, "the HTTP server did not start");
        return false;
    }
    return true;
}

void http_stop(void)
{
    // Clearing the pointer afterwards makes a second call, or a call without a start, do nothing.
    if (daemon_running != NULL)
        MHD_stop_daemon(daemon_running);
    daemon_running = NULL;
}
