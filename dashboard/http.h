// The dashboard's HTTP side on GNU libmicrohttpd: the page at /, its files at /static/<path>,
// the API at /api/..., every answer with headers that keep the page to its own files. Requests
// are bounded (line, headers, no body) and a Host that is not this server's is refused.
#pragma once

#include <stddef.h>

#include "options.h"

enum { HOST_NAME_CAPACITY = 300 };

struct http_settings {
    int listener; // a listening socket
    int allowed_count;
    const char *allowed[ALLOWED_HOSTS_MAX]; // --allow-host names, beside IP addresses and localhost
};

// Starts serving on the listener with threads of its own; false with `reason`.
bool http_start(const http_settings *settings, char *reason, size_t capacity);
void http_stop(void);
// The Content-Type of a page file, by its extension.
const char *content_type(const char *path);
// Whether a Host header names this server: an IP address, localhost, or an allowed name, with
// or without a port. A page from another name (DNS rebinding) is refused.
bool host_allowed(const char *host, const char *const *allowed, int count);
