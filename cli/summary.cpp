/*
 * Formats how each port ended, and each unit of a continuous run, as either a text line or one
 * JSON object per line. print_summary chooses per run: read and check runs go to print_reading,
 * continuous updates to print_port_units for their totals, and single updates to print_result.
 * print_unit also uses print_result for each unit as it ends. Both public printers flush the
 * stream and report whether any write failed. The outcome-name functions map exit codes and unit
 * outcomes to the words that the JSON and the records share.
 */
#include "summary.h"

#include <errno.h>

#include "command_line.h"
#include "json_text.h"
#include "unit_reading.h"

// Any code not listed here is named "error".
const char *outcome_name(int code)
{
    switch (code) {
    case EXIT_VERIFIED: return "verified";
    case EXIT_VERIFY_FAILED: return "verify failed";
    case EXIT_PORT_ERROR: return "port error";
    case EXIT_TIME_LIMIT: return "time limit";
    case EXIT_RESET_UNCONFIRMED: return "verified, reset unconfirmed";
    case EXIT_PORT_PROCESS: return "port process ended";
    case EXIT_INTERRUPTED: return "interrupted";
    default: return "error";
    }
}

// Whether the device acknowledged its reset: null when the run never got to the reset.
static const char *reset_confirmed(const port_run *r)
{
    // Only the two verified exit codes show that the run reached the reset; every other code
    // leaves the question open, printed as JSON null.
    if (r->exit_code == EXIT_VERIFIED)
        return "true";
    if (r->exit_code == EXIT_RESET_UNCONFIRMED)
        return "false";
    return "null";
}

const char *unit_outcome_name(int32_t outcome)
{
    switch (outcome) {
    case UNIT_VERIFIED: return "verified";
    case UNIT_VERIFY_FAILED: return "verify failed";
    case UNIT_RESET_UNCONFIRMED: return "verified, reset unconfirmed";
    case UNIT_ADAPTER_LOST: return "adapter lost";
    case UNIT_HOLDS_IMAGE: return "holds the image";
    case UNIT_DIFFERS: return "differs";
    default: return "interrupted"; // taken out, stopped, or its port's process died
    }
}

bool unit_passed(int32_t outcome)
{
    // A unit whose reset went unconfirmed still passes, because its verify had succeeded.
    return outcome == UNIT_VERIFIED || outcome == UNIT_RESET_UNCONFIRMED || outcome == UNIT_HOLDS_IMAGE;
}

// One device's result, a port's only one or a unit of --continuous (`unit` from 1; 0 for none):
// a line of text, or with `json` one JSON object on a line.
// Seconds from the first block (or a read's first query) to the end; 0 when it never got so far.
static double seconds_at_work(const update_report *p)
{
    // Both timestamps must be set and in order. Example: link_ms 1000 and at_ms 3500 give 2.5 s,
    // and 50000 bytes then make 20000 bytes/s in print_result.
    return p->link_ms != 0 && p->at_ms > p->link_ms ? (p->at_ms - p->link_ms) / 1000.0 : 0.0;
}

static void print_result(FILE *to, const char *path, int unit, const char *outcome, int exit_code,
                         const update_report *p, bool crc_known, uint32_t crc, bool verify_failed, uint32_t image_crc,
                         const char *reset_confirmed_json, bool json)
{
    double seconds = seconds_at_work(p);
    // A zero duration means no transfer began, so no rate is divided out, and the JSON prints null
    // for both seconds and rate.
    bool linked = seconds > 0.0;
    double rate = linked ? p->offset / seconds : 0.0;
    if (json) {
        fprintf(to, "{\"port\": ");
        put_json_string(to, path);
        if (unit > 0)
            fprintf(to, ", \"unit\": %d", unit);
        fprintf(to, ", \"outcome\": \"%s\", \"exit_code\": %d, \"message\": ", outcome, exit_code);
        put_json_string(to, p->text);
        fprintf(to, ", \"image_bytes\": %d, \"bytes\": %d, ", (int)p->image_size, (int)p->offset);
        if (linked)
            fprintf(to, "\"seconds\": %.3f, \"bytes_per_second\": %.0f, ", seconds, rate);
        else
            fprintf(to, "\"seconds\": null, \"bytes_per_second\": null, ");
        if (crc_known)
            fprintf(to, "\"device_crc\": \"0x%04x\", ", (unsigned)crc);
        else
            fprintf(to, "\"device_crc\": null, ");
        fprintf(to, "\"image_crc\": \"0x%04x\", \"attempts\": %d, \"reset_confirmed\": %s}\n", (unsigned)image_crc,
                (int)p->attempt, reset_confirmed_json);
        return;
    }
    if (unit > 0)
        fprintf(to, "%s: unit %d: %s", path, unit, p->text);
    else
        fprintf(to, "%s: %s", path, p->text);
    if (linked)
        fprintf(to, ", %d bytes in %.2f s (%.0f bytes/s)", (int)p->offset, seconds, rate);
    if (crc_known)
        fprintf(to, ", device CRC 0x%04x", (unsigned)crc);
    // Only a failed verify also shows the image's CRC, so the two values can be compared on one
    // line.
    if (verify_failed)
        fprintf(to, " (the image's 0x%04x)", (unsigned)image_crc);
    // A single attempt is not mentioned in the text line, while the JSON always gives the count.
    if (p->attempt > 1)
        fprintf(to, ", %d attempts", (int)p->attempt);
    fputc('\n', to);
}

bool print_unit(FILE *to, const port_run *r, const update_report *p, uint32_t image_crc, bool json)
{
    // Taken from the unit's own outcome rather than the port's exit code, because a continuous
    // port runs many units under one exit code.
    const char *confirmed = p->outcome == UNIT_VERIFIED ? "true" : p->outcome == UNIT_RESET_UNCONFIRMED ? "false" : "null";
    // A negative device_crc marks the CRC as unknown. The image's CRC is added to the text only
    // when this unit's verify failed.
    print_result(to, r->path, (int)p->unit, unit_outcome_name(p->outcome), (int)p->exit_code, p, p->device_crc >= 0,
                 (uint32_t)p->device_crc, p->outcome == UNIT_VERIFY_FAILED, image_crc, confirmed, json);
    // Set before the flush for the same reason as in print_summary, so that a false return always
    // carries an errno.
    errno = EIO;
    return fflush(to) == 0 && !ferror(to);
}

// --continuous: the port's count of units once it has ended.
static void print_port_units(FILE *to, const port_run *r, bool json)
{
    // A continuous port's last report holds its running totals: unit is the count of units, and
    // passed and failed split that count.
    const update_report *p = &r->last;
    if (json) {
        fprintf(to, "{\"port\": ");
        put_json_string(to, r->path);
        fprintf(to, ", \"units\": %d, \"verified\": %d, \"failed\": %d, \"exit_code\": %d, \"message\": ",
                (int)p->unit, (int)p->passed, (int)p->failed, r->exit_code);
        put_json_string(to, p->text);
        fputs("}\n", to);
    } else {
        fprintf(to, "%s: %s\n", r->path, p->text);
    }
}

enum { HEX_LINE_BYTES = 16 };

// --read: the bytes in hex, 16 to a line after their address; --check: how the unit compares.
// With `json`, one object: a read's address, length and bytes as one hex string; a check's
// outcome, its blocks and the numbers (from 1) of those that differ.
static void print_reading(FILE *to, const port_run *r, uint32_t image_crc, bool json)
{
    const update_report *p = &r->last;
    // Bytes are printed only when the read succeeded and delivered exactly the requested length.
    // Otherwise the text gives just the message and the JSON gives null bytes.
    bool read = r->mode == MODE_READ && r->exit_code == EXIT_VERIFIED && r->data_length == p->image_size;
    bool checked = r->mode == MODE_CHECK && (r->exit_code == EXIT_VERIFIED || r->exit_code == EXIT_VERIFY_FAILED);
    const char *outcome = reading_outcome_name(r->mode, r->exit_code);
    if (!json) {
        fprintf(to, "%s: %s\n", r->path, p->text);
        // Example: 40 bytes read at 0x1000 give lines at 00001000, 00001010 and 00001020, the last
        // line holding 8 bytes.
        for (int32_t at = 0; read && at < r->data_length; at += HEX_LINE_BYTES) {
            fprintf(to, "%08x ", (unsigned)(r->read_address + (uint32_t)at));
            for (int32_t k = at; k < at + HEX_LINE_BYTES && k < r->data_length; k++)
                fprintf(to, " %02x", r->data[k]);
            fputc('\n', to);
        }
        return;
    }
    fprintf(to, "{\"port\": ");
    put_json_string(to, r->path);
    fprintf(to, ", \"outcome\": \"%s\", \"exit_code\": %d, \"message\": ", outcome, r->exit_code);
    put_json_string(to, p->text);
    double seconds = seconds_at_work(p);
    if (seconds > 0.0)
        fprintf(to, ", \"seconds\": %.3f", seconds);
    else
        fputs(", \"seconds\": null", to);
    if (r->mode == MODE_READ) {
        fprintf(to, ", \"address\": \"0x%08x\", \"length\": %d, \"bytes\": ", (unsigned)r->read_address,
                (int)p->image_size);
        if (read) {
            fputc('"', to);
            for (int32_t k = 0; k < r->data_length; k++)
                fprintf(to, "%02x", r->data[k]);
            fputc('"', to);
        } else {
            fputs("null", to);
        }
    } else if (checked) {
        // Bit k%8 of byte k/8 marks block k as differing, and blocks are listed from 1, so bit 2
        // of byte 1 is block 11. The loop also stops at the last byte the bitmap holds.
        int32_t blocks = p->image_size / BLOCK_SIZE;
        fprintf(to, ", \"blocks\": %d, \"blank\": %s, \"differing_blocks\": [", (int)blocks,
                p->blank == blocks ? "true" : "false");
        bool first = true;
        for (int32_t k = 0; k < blocks && k / 8 < r->data_length; k++) {
            if ((r->data[k / 8] & (1u << (k % 8))) == 0)
                continue;
            fprintf(to, "%s%d", first ? "" : ", ", (int)k + 1);
            first = false;
        }
        fprintf(to, "], \"device_crc\": ");
        if (p->device_crc >= 0)
            fprintf(to, "\"0x%04x\"", (unsigned)p->device_crc);
        else
            fputs("null", to);
        fprintf(to, ", \"image_crc\": \"0x%04x\"", (unsigned)image_crc);
    }
    fputs("}\n", to);
}

bool print_summary(FILE *to, const port_run *runs, int count, uint32_t image_crc, bool json)
{
    for (int i = 0; i < count; i++) {
        const port_run *r = &runs[i];
        const update_report *p = &r->last;
        // Read and check runs use their own layout, whatever the continuous flag says.
        if (r->mode != MODE_UPDATE) {
            print_reading(to, r, image_crc, json);
            continue;
        }
        // Only a continuous port's totals are printed here; each of its units got its own line
        // through print_unit.
        if (r->continuous) {
            print_port_units(to, r, json);
            continue;
        }
        print_result(to, r->path, 0, outcome_name(r->exit_code), r->exit_code, p, p->device_crc >= 0,
                     (uint32_t)p->device_crc, r->exit_code == EXIT_VERIFY_FAILED, image_crc, reset_confirmed(r), json);
    }
    // errno is that of the failed write when fflush fails; a failure in an earlier implicit
    // flush leaves only the stream's error flag.
    errno = EIO;
    return fflush(to) == 0 && !ferror(to);
}
