// firmware-update: the update engine as a Linux command. It updates the device on each serial
// port given, all at once, with the protocol, timing and verify of the Windows tool, and says
// how each one went in its exit code and summary.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "command_line.h"
#include "frame_codec.h"
#include "load_firmware.h"
#include "port_list_posix.h"
#include "record.h"
#include "run_ports.h"
#include "updater.h"

static int list_ports(void)
{
    static listed_port ports[LISTED_PORTS_CAPACITY];
    int count = list_serial_ports(ports, LISTED_PORTS_CAPACITY);
    for (int i = 0; i < count; i++) {
        fputs(ports[i].device, stdout);
        for (int a = 0; a < ports[i].aliases; a++)
            printf("  %s", ports[i].by_id[a]);
        fputc('\n', stdout);
    }
    return EXIT_VERIFIED;
}

// A descriptor 0 or 2 that came closed would be taken by the next file opened (the log), and
// whatever went to it would land there. A closed standard output would lose the summary.
static bool standard_descriptors_ready(void)
{
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        if (fd == STDOUT_FILENO) {
            fprintf(stderr, "firmware-update: standard output is closed: the summary would be lost\n");
            return false;
        }
        if (open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd)
            return false;
    }
    return true;
}

int main(int argc, char **argv)
{
    static cli_options o;
    // getopt names the program after argv[0]: not the full path it was started by.
    if (argc > 0 && argv[0] != NULL && strrchr(argv[0], '/') != NULL)
        argv[0] = strrchr(argv[0], '/') + 1;
    if (!standard_descriptors_ready())
        return EXIT_BAD_USAGE;
    if (parse_command_line(argc, argv, &o) != 0 || check_paths(&o) != 0)
        return EXIT_BAD_USAGE;
    if (o.help) {
        print_usage(stdout);
        return EXIT_VERIFIED;
    }
    if (o.version) {
        printf("firmware-update %s\n", FWU_VERSION);
        return EXIT_VERIFIED;
    }
    if (o.list)
        return list_ports();

    char reason[LOAD_REASON_CAPACITY];
    int32_t image_size = 0;
    uint8_t *image = load_firmware(o.image_path, o.check_image, &image_size, reason, sizeof reason);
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
    FILE *log = NULL;
    if (o.log_path != NULL && (log = fopen(o.log_path, "we")) == NULL) {
        fprintf(stderr, "firmware-update: cannot write the log %s: %s\n", o.log_path, strerror(errno));
        free(image);
        return EXIT_BAD_USAGE;
    }
    // Line by line: the log holds every line so far, whenever and however the run ends.
    if (log != NULL)
        setvbuf(log, NULL, _IOLBF, 0);
    fprintf(stderr, "firmware-update %s: %s, %d bytes in %d blocks, CRC 0x%04x\n", FWU_VERSION,
            o.image_path != NULL ? o.image_path : "built-in image", (int)image_size, (int)(image_size / BLOCK_SIZE),
            (unsigned)crc16(image, image_size));
    int code = run_ports(&o, image, image_size, log);
    free(image);
    return code;
}
