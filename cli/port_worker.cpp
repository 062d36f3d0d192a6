/*
 * Runs one port's process. It takes the image the command sends on its standard input, a uint32_t
 * length then the bytes, and checks that length before allocating. It then calls start_records, so
 * the process can write its units' records itself, and fills an update_job from the options. The
 * job runs through update_units with --continuous, else update_port, and the image is freed only
 * after it returns.
 */
#include "port_worker.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "firmware_file.h"
#include "port_records.h"
#include "port_report.h"
#include "update_port.h"
#include "updater.h"
#include "workers.h"

enum { HANDOVER_REASON_CAPACITY = 128 };

// The image the command read and checked, as it handed it over (heap, to be freed), never read
// again from its file; null with the reason.
static uint8_t *take_image(int32_t *size, char *reason, size_t capacity)
{
    *size = 0;
    uint32_t length = 0;
    // The length arrives in this program's own byte order and size, as the command wrote it.
    if (!read_from_command(&length, IMAGE_LENGTH_BYTES)) {
        snprintf(reason, capacity, "the image did not come from the command");
        return NULL;
    }
    // The command sends the image zero-filled to whole blocks, and never more than an image spans.
    if (length == 0 || length > IMAGE_MAX_SPAN || length % BLOCK_SIZE != 0) {
        snprintf(reason, capacity, "the command handed over an image of %lu bytes: not whole blocks of an image",
                 (unsigned long)length);
        return NULL;
    }
    uint8_t *image = (uint8_t *)malloc(length);
    // free(NULL) is harmless, so one path serves both the allocation and the short-read failure.
    if (image == NULL || !read_from_command(image, length)) {
        snprintf(reason, capacity, "%s", image == NULL ? "out of memory for the image" : "the image came cut short");
        free(image);
        return NULL;
    }
    *size = (int32_t)length;
    return image;
}

int run_port_worker(const cli_options *o, int index, intptr_t report_channel)
{
    char reason[HANDOVER_REASON_CAPACITY];
    int32_t image_size = 0;
    uint8_t *image = take_image(&image_size, reason, sizeof reason);
    // The index is checked only after the handover, so the image is freed on both failures.
    if (image == NULL || index < 0 || index >= o->port_count) {
        fprintf(stderr, "firmware-update: %s\n", image == NULL ? reason : "no such port");
        free(image);
        return EXIT_BAD_USAGE;
    }
    start_records(o, image, image_size);
    update_job job;
    job.port_path = o->ports[index];
    job.image = image;
    job.image_size = image_size;
    // Seconds become whole milliseconds rounded to nearest: 2.5 s gives 2500 ms, and 0.0004 s
    // gives 0.
    job.wait_ms = (uint32_t)llround(o->wait_s * 1000.0);
    job.timeout_ms = (uint32_t)llround(o->timeout_s * 1000.0);
    job.stall_ms = (uint32_t)llround(o->stall_s * 1000.0);
    job.retries = o->retries;
    job.continuous = o->continuous;
    job.units = o->units;
    job.mode = o->mode;
    job.read_address = o->read_address;
    job.read_length = o->read_length;
    job.unit_id_address = o->unit_id_address;
    job.unit_id_length = o->unit_id_length;
    serial_source_of(o, &job.serial);
    job.index = index;
    job.report_channel = report_channel;
    // job.image points at this buffer, so it is freed only after the update has returned.
    int code = o->continuous ? update_units(&job) : update_port(&job);
    free(image);
    return code;
}
