// The dashboard's JSON API over the plant database: /api/fixtures, /api/units, /api/yield,
// /api/failures. Each query runs on a thread with its own read-only connection under a
// deadline; what the page polls is answered from snapshots one thread keeps, with their age.
// When the database breaks, every answer is 503 with the time it went down, and the
// connections are made again by themselves.
#pragma once

#include <stddef.h>

// One query parameter as decoded from the URL; `length` is the decoded value's own.
struct api_parameter {
    const char *name;
    const char *value;
    size_t length;
};

// Takes an answer: its HTTP status and JSON body, valid only during the call.
typedef void (*api_deliver)(void *context, int status, const char *body, size_t length);

// The connection string to use (kept, never shown), a first connection (its outcome said on
// standard error), and the threads that keep the snapshots; no answer waits on the database
// longer than `deadline_ms`.
void api_start(const char *connection, int deadline_ms);
void api_stop(void);
// Answers GET /api/`what` with its parameters.
void answer_api(const char *what, const api_parameter *parameters, int count, api_deliver deliver, void *context);
