/*
 * Turns a finished read or check into an exit code and a one-line message, and names those
 * outcomes for the summary. reading_outcome looks at the updater's reading. A missing reading or
 * no answer gives the time-limit code, and a plain read succeeds. A check compares the unit's CRC
 * with the image's and with the per-block differences, and lists the differing blocks through
 * list_blocks within the text's capacity.
 */
#include "unit_reading.h"

#include <stdio.h>
#include <string.h>

#include "command_line.h"
#include "frame_codec.h"
#include "summary.h"

enum { ELLIPSIS_ROOM = 8 }; // ", ..." and its terminator

void list_blocks(const uint8_t *bitmap, int32_t blocks, char *out, size_t capacity)
{
    if (capacity == 0)
        return;
    out[0] = '\0';
    size_t used = 0;
    for (int32_t k = 0; k < blocks; k++) {
        if ((bitmap[k / 8] & (1u << (k % 8))) == 0)
            continue;
        char number[16];
        int n = snprintf(number, sizeof number, "%s%d", used > 0 ? ", " : "", (int)k + 1);
        // Room for the ellipsis is held back on every entry, so the cut-off mark always fits.
        // Example: capacity 20 with blocks 1 to 5 set gives "1, 2, 3, 4, ...", because adding ",
        // 5" at 10 used would need 21.
        if (n < 0 || used + (size_t)n + ELLIPSIS_ROOM > capacity) {
            snprintf(out + used, capacity - used, "%s", used > 0 ? ", ..." : "...");
            return;
        }
        // Copying n+1 bytes includes the terminator, so out is a complete string after every
        // entry.
        memcpy(out + used, number, (size_t)n + 1);
        used += (size_t)n;
    }
}

int reading_outcome(const updater *u, char *text, size_t capacity)
{
    const unit_read *r = u->reading;
    // With no reading at all, the address and both byte counts are printed as zero.
    if (r == NULL || u->state == STATE_NO_ANSWER) {
        snprintf(text, capacity, "no answer to a CRC query at %#x (%d of %d bytes %s): the unit does not answer there",
                 r != NULL ? (unsigned)r->unanswered : 0u, (int)u->offset, r != NULL ? (int)r->total : 0,
                 r != NULL && r->kind == READ_CHECK ? "checked" : "read");
        return EXIT_TIME_LIMIT;
    }
    if (r->kind == READ_BYTES) {
        snprintf(text, capacity, "read %d bytes at %#x", (int)r->length, (unsigned)r->address);
        return EXIT_VERIFIED;
    }
    // The image's CRC covers only the length that the check read.
    uint16_t image_crc = crc16(u->image, r->length);
    if (r->differing == 0 && r->unit_crc == (int32_t)image_crc) {
        snprintf(text, capacity, "holds the image");
        return EXIT_VERIFIED;
    }
    if (r->blank == r->blocks) {
        snprintf(text, capacity, "blank: all %d blocks are erased flash", (int)r->blocks);
        return EXIT_VERIFY_FAILED;
    }
    if (r->differing == 0) {
        // Every block's CRC matched, the whole image's did not: a block matched by chance.
        snprintf(text, capacity, "differs: the whole image's CRC does, though no single block's does");
        return EXIT_VERIFY_FAILED;
    }
    int n = snprintf(text, capacity, "differs in %d of %d blocks: ", (int)r->differing, (int)r->blocks);
    // snprintf may have cut the prefix short; the block list is appended only when room remains
    // after it.
    if (n > 0 && (size_t)n < capacity)
        list_blocks(r->differs, r->blocks, text + n, capacity - (size_t)n);
    return EXIT_VERIFY_FAILED;
}

const char *reading_outcome_name(run_mode mode, int code)
{
    if (mode == MODE_READ && code == EXIT_VERIFIED)
        return "read";
    if (mode == MODE_CHECK && code == EXIT_VERIFIED)
        return "holds the image";
    if (mode == MODE_CHECK && code == EXIT_VERIFY_FAILED)
        return "differs";
    // Any other code, such as a time limit, takes the name an update would use.
    return outcome_name(code);
}
