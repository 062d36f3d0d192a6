// firmware-update: the update engine as a command, on Linux and in a Windows console. It updates
// the device on each serial port given, all at once, with the protocol, timing and verify of the Windows tool, and says
// how each one went in its exit code and summary.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "connection_string.h"
#include "default_record.h"
#include "plant_database.h"
#include "command_line.h"
#include "fixture_state.h"
#include "frame_codec.h"
#include "console.h"
#include "files.h"
#include "load_firmware.h"
#include "port_worker.h"
#include "ports.h"
#include "port_records.h"
#include "progress_view.h"
#include "record.h"
#include "run_ports.h"
#include "serial_source.h"
#include "updater.h"
#include "workers.h"

// --help, --version and --list end here: what they printed must have reached standard output,
// or the command says so and fails as the summary's would (EXIT_OUTPUT_ERROR).
static int printed(int code)
{
    errno = EIO; // a failure in an earlier implicit flush leaves only the stream's error flag
    if (fflush(stdout) == 0 && !ferror(stdout))
        return code;
    fprintf(stderr, "firmware-update: cannot write on standard output: %s\n", strerror(errno));
    return EXIT_OUTPUT_ERROR;
}

// Before anything is sent: the serial field is where a serial may go (never over code), and the
// counter beside the record file has a number left to hand out.
static int check_serial_start(const cli_options *o, const uint8_t *image, int32_t image_size)
{
    char why[SERIAL_REASON_CAPACITY];
    if (check_serial_field(image, image_size, FLASH_BASE, o->serial_address, &o->serial,
                           o->serial_placeholder_given ? o->serial_placeholder : NULL, why, sizeof why) != 0) {
        fprintf(stderr, "firmware-update: %s\n", why);
        return -1;
    }
    serial_source source;
    serial_source_of(o, &source);
    if (check_serial_source(&source, why, sizeof why) != 0) {
        fprintf(stderr, "firmware-update: %s\n", why);
        return -1;
    }
    return 0;
}

int main(int argc, char **argv)
{
    static cli_options o;
    arguments_in_utf8(&argc, &argv);
    // getopt names the program after argv[0]: not the full path it was started by.
    if (argc > 0 && argv[0] != NULL && strrchr(argv[0], '/') != NULL)
        argv[0] = strrchr(argv[0], '/') + 1;
    if (argc > 0 && argv[0] != NULL && strrchr(argv[0], '\\') != NULL)
        argv[0] = strrchr(argv[0], '\\') + 1;
    if (argc > 0 && argv[0] != NULL)
        set_program_name(argv[0]);
    if (!standard_streams_ready())
        return EXIT_BAD_USAGE;
    const char *sender_path = NULL, *sender_connection = NULL;
    char sender_reason[RECORD_REASON_CAPACITY];
    int as_sender = sender_arguments(argc, argv, &sender_path, &sender_connection, sender_reason, sizeof sender_reason);
    if (as_sender < 0) {
        fprintf(stderr, "firmware-update: %s\n", sender_reason);
        return EXIT_BAD_USAGE;
    }
    if (as_sender > 0)
        return follow_run_records(sender_path, sender_connection);
    int worker_index = 0;
    intptr_t report_channel = 0;
    bool worker = take_worker_arguments(&argc, argv, &worker_index, &report_channel);
    if (parse_command_line(argc, argv, &o) != 0)
        return EXIT_BAD_USAGE;
    if (o.database != NULL) {
        static char hidden[CONNECTION_CAPACITY];
        snprintf(hidden, sizeof hidden, "%s", o.database);
        blank_passwords(hidden);
        hide_in_command_line(o.database, hidden);
    }
    if (o.send_records != NULL && !worker)
        return send_records_watched(o.send_records, o.database);
    // --database keeps a record file all the same: the first copy of every record.
    static char default_record[DEFAULT_RECORD_CAPACITY];
    if (o.database != NULL && o.record_path == NULL && !o.help && !o.version && !o.list) {
        char why[DEFAULT_RECORD_CAPACITY];
        if (default_record_path(default_record, sizeof default_record, why, sizeof why) != 0) {
            fprintf(stderr, "firmware-update: %s\n", why);
            return EXIT_BAD_USAGE;
        }
        o.record_path = default_record;
        if (!worker)
            fprintf(stderr, "firmware-update: records go to %s, and from there to the database\n", default_record);
    }
    if (check_paths(&o) != 0)
        return EXIT_BAD_USAGE;
    // A port's process started as this program again (Windows): the command has checked the
    // arguments already, and hands it the image it read.
    if (worker)
        return run_port_worker(&o, worker_index, report_channel);
    if (o.help) {
        print_usage(stdout);
        return printed(EXIT_VERIFIED);
    }
    if (o.version) {
        printf("firmware-update %s\n", FWU_VERSION);
        return printed(EXIT_VERIFIED);
    }
    if (o.list)
        return printed(print_port_list());

    char reason[LOAD_REASON_CAPACITY];
    int32_t image_size = 0;
    uint8_t *image = load_firmware(o.image_path, o.check_image, o.flash_size, &image_size, reason, sizeof reason);
    if (image == NULL) {
        fprintf(stderr, "firmware-update: %s\n", reason);
        return EXIT_BAD_USAGE;
    }
    // No unit is updated without its record: a record that cannot be written stops us here.
    char record_reason[RECORD_REASON_CAPACITY];
    if (o.record_path != NULL && open_record(o.record_path, record_reason, sizeof record_reason) != 0) {
        fprintf(stderr, "firmware-update: %s\n", record_reason);
        free(image);
        return EXIT_BAD_USAGE;
    }
    if (o.serial_given && check_serial_start(&o, image, image_size) != 0) {
        free(image);
        return EXIT_BAD_USAGE;
    }
    FILE *log = NULL;
    if (o.log_path != NULL && (log = open_log_file(o.log_path)) == NULL) {
        fprintf(stderr, "firmware-update: cannot write the log %s: %s\n", o.log_path, strerror(errno));
        free(image);
        return EXIT_BAD_USAGE;
    }
    // Line by line: the log holds every line so far, whenever and however the run ends (each
    // line is flushed too, for Windows' C runtime takes line buffering for full buffering, and
    // refuses a buffer size under 2).
    if (log != NULL)
        setvbuf(log, NULL, _IOLBF, BUFSIZ);
    // A read sends no image: its line would only mislead.
    if (o.mode != MODE_READ)
        fprintf(stderr, "firmware-update %s: %s, %d bytes in %d blocks, CRC 0x%04x\n", FWU_VERSION,
                o.image_path != NULL ? o.image_path : "built-in image", (int)image_size,
                (int)(image_size / BLOCK_SIZE), (unsigned)crc16(image, image_size));
    if (o.database != NULL && start_sender(o.record_path, o.database, sender_reason, sizeof sender_reason) != 0)
        fprintf(stderr, "firmware-update: %s; the records wait in %s\n", sender_reason, o.record_path);
    if (o.database != NULL) {
        view_count_waiting(records_waiting, records_refused, o.record_path);
        view_take_notices(sender_notice);
        fixtures_tell(tell_sender, sender_started_again);
    }
    int code = run_ports(&o, image, image_size, log);
    free(image);
    // The records are all in the file: the database's sender tries once more, and says whether
    // they are all in the database too; the exit code stands either way.
    if (o.database != NULL)
        finish_sender(SENDER_FINISH_MS);
    return code;
}
