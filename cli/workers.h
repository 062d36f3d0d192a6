// One process per port, which runs run_port_worker (port_worker.h): started and watched by the
// command through pipes (the trace on the process's standard output, the reports on a pipe of
// their own, the image and, on Windows, the orders on its standard input). Linux:
// workers_posix.cpp (fork); Windows: workers_win32.cpp (the program started again).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "command_line.h"

// In the command. Called once before the first start_worker.
void prepare_workers(void);
// Starts port `index`'s process and hands it the image; 0, or -1 with the reason in `reason`.
// `log` (or null) is the command's alone: the process does not keep it open.
int start_worker(const cli_options *o, int index, const uint8_t *image, int32_t image_size, FILE *log, char *reason,
                 size_t capacity);
bool worker_started(int index);
enum { WORKER_TRACE = 0, WORKER_REPORT = 1 };
bool worker_stream_open(int index, int stream);
// Waits at most `wait_ms` until a worker's stream has something to read or has ended, or a
// stop comes.
void wait_for_workers(int count, uint32_t wait_ms);
// Reads what the stream holds now: a count, 0 at its end (it is then closed), -1 when nothing
// is there yet.
long read_worker(int index, int stream, void *buffer, size_t capacity);
// Passes a stop on: finish the unit in progress (continuous mode), stop now, or end the process
// (it did not stop in time).
enum { ORDER_FINISH = 1, ORDER_STOP = 2, ORDER_KILL = 3 };
void order_worker(int index, int order, bool continuous);
// Waits for the worker's end. When it ended without its last report, one line in `text` and
// true when it was killed (by the system, or ORDER_KILL).
bool reap_worker(int index, char *text, size_t capacity);
// Every worker has ended and been reaped, and the command has written all it had to say (the
// records, the log, the summary): a closed console may end the process now.
void workers_done(void);

// In a port's process. Whether this process is one (started by start_worker as this program
// again): its arguments are then taken out of argv (the rest are the command's own); `index` is
// the port's place and `channel` where its reports go.
bool take_worker_arguments(int *argc, char **argv, int *index, intptr_t *channel);
// Reads exactly `length` bytes of what the command sent (port_report.h: the image); false when
// they did not all come.
bool read_from_command(void *bytes, size_t length);
// One report up to the command, written whole; false when nobody reads any more.
bool send_to_command(intptr_t channel, const void *bytes, size_t length);
