// What firmware-update needs from its operating system beyond the engine's platform.h: the
// clock, files, a port's opening and failure, the stops, one worker process per port and its
// pipes, and the console. Linux: cli/host_posix.cpp; Windows: cli/host_win32.cpp. Everything
// else in cli/ is the same on both.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "command_line.h"
#include "platform.h"
#include "port_list_posix.h"

enum {
    HOST_REASON_CAPACITY = 256
};

// Microseconds of the monotonic clock, for the progress figures and the time limits.
uint64_t monotonic_us(void);

// The program's arguments in UTF-8, as records and JSON carry names: Linux gives them as they
// were typed; Windows takes them from its wide command line, whatever its ANSI code page.
void arguments_in_utf8(int *argc, char ***argv);

// Standard input, output and error usable (a closed one taken care of); false, after saying
// why on standard error, when the summary would be lost.
bool standard_streams_ready(void);
// Whether `to` is a terminal or console (live lines), and its width in columns.
bool is_terminal(FILE *to);
int terminal_columns(void);
// The live lines on standard error, a terminal or console: `count` rows (no line ends, each
// shorter than the width) drawn over the `drawn_before` rows drawn last, the cursor left below
// them; and those rows cleared, the cursor at the first.
void draw_live_rows(const char *const *rows, int count, int drawn_before);
void erase_live_rows(int drawn);
// The words of the usage text that name this system's ports and stops.
struct usage_words {
    const char *port_examples; // "/dev/ttyUSB0, ...": a PORT is ...
    const char *list_line;     // what --list prints
    const char *stops;         // what interrupts: "Ctrl-C, SIGTERM, SIGHUP"
    const char *second_stop;   // what stops continuous mode at once
};
const usage_words *host_usage_words(void);
// Prints the serial ports present, one a line. Returns the exit code.
int print_port_list(void);

// The image built into the program (raw, as the build read it), or null with the reason.
const uint8_t *built_in_image(size_t *length, char *reason, size_t capacity);
// A whole regular file (heap, to be freed), or null with one line in `reason` naming it.
uint8_t *read_whole_file(const char *path, size_t *length, char *reason, size_t capacity);
// The log, made or emptied for writing, not passed on to the ports' processes; null with errno.
FILE *open_log_file(const char *path);

// A port's process started by start_worker: true when the arguments say so, which are then
// taken out of argv (the rest are the command's own); `index` is the port's place and
// `channel` where its reports go.
bool take_worker_arguments(int *argc, char **argv, int *index, intptr_t *channel);
// In a port's process started from main: the image the command read and checked, zero-filled,
// as the command handed it over (heap, to be freed), never read again from its file, which may
// have changed since; null with the reason.
uint8_t *take_worker_image(int32_t *size, char *reason, size_t capacity);

// What tells two paths of one file (or port) apart from two files: false when `path` names
// nothing that can be looked at.
struct file_id {
    uint64_t device;
    uint64_t node;
};
enum { FULL_PATH_CAPACITY = 4096 };
bool identify_file(const char *path, file_id *id);
// The absolute path of an existing file or folder, links resolved where the system has them
// (false for a Windows COM port's name).
bool full_path(const char *path, char *out, size_t capacity);
// The last folder separator in `path`, or null.
const char *last_separator(const char *path);
// Whether two names in one folder name one file, as the system compares names (Windows: case
// aside).
bool same_file_name(const char *a, const char *b);
// Whether `port` can name a port on this system at all; false with the reason (no line end).
bool port_name_usable(const char *port, char *reason, size_t capacity);

// No port: INVALID_HANDLE_VALUE on both systems, without windows.h here.
#define NO_PORT ((port_handle)(intptr_t)-1)
// In a port's process. Opens the port named `path` for this program alone, 115200 8E1, or
// NO_PORT with one line in `reason`.
port_handle open_update_port(const char *path, char *reason, size_t capacity);
void close_update_port(port_handle port);
// 0 while the port works; PORT_GONE when the adapter went away, PORT_FAILED for another
// failure, whose reason goes into `what`.
enum { PORT_WORKS = 0, PORT_GONE = 1, PORT_FAILED = 2 };
int port_failure(port_handle port, char *what, size_t capacity);
// One line the operator should see once the port is open (an adapter's latency), or "".
const char *port_notice(port_handle port, const char *path);
// The other programs that have the port open, as one text; how many.
int port_other_users(const char *path, char *out, size_t capacity);
// The stops of a port's process: in continuous mode the command passes each Ctrl-C on, as a
// request to finish the unit in progress or to stop now; otherwise any stop stops now.
void catch_port_stops(bool continuous);
bool port_stop_requested(void);
bool port_finish_requested(void);
// One report up to the command, written whole; false when nobody reads any more.
bool send_to_command(intptr_t channel, const void *bytes, size_t length);

// In the command: one worker process per port, running run_port_worker (run_ports.h).
// Called once before the first start_worker.
void prepare_workers(void);
// Starts port `index`'s process; 0, or -1 with the reason in `reason`.
int start_worker(const cli_options *o, int index, uint8_t *image, int32_t image_size, FILE *log, char *reason,
                 size_t capacity);
// After every start_worker: the command's own stops (Ctrl-C, as SIGINT; Ctrl-Break or SIGTERM;
// a closed console or SIGHUP counts as two).
void catch_command_stops(void);
int command_stops(void);
enum { WORKER_TRACE = 0, WORKER_REPORT = 1 };
bool worker_stream_open(int index, int stream);
// Waits at most `wait_ms` until a worker's stream has something to read or has ended.
void wait_for_workers(int count, uint32_t wait_ms);
// Reads what the stream holds now: a count, 0 at its end (it is then closed), -1 when nothing
// is there yet.
long read_worker(int index, int stream, void *buffer, size_t capacity);
enum { ORDER_FINISH = 1, ORDER_STOP = 2, ORDER_KILL = 3 };
void order_worker(int index, int order, bool continuous);
bool worker_started(int index);
// Waits for the worker's end. When it ended without its last report, one line in `text` and
// true when it was killed (a signal, or ORDER_KILL).
bool reap_worker(int index, char *text, size_t capacity);
// Every worker has ended and been reaped, and the command has written all it had to say (the
// records, the log, the summary): a closed console may end the process now.
void workers_done(void);

// What the records (record.h) say beside the unit's own figures; the record file itself is
// record_file.h.
// The UTC time with milliseconds, "2026-01-31T12:00:00.123Z", and the machine's name.
void utc_time_text(char *out, size_t capacity);
void host_name(char *out, size_t capacity);
// What the system says of the USB adapter behind a port (adapter_info, port_list_posix.h).
void look_up_port_adapter(const char *path, adapter_info *out);
