/*
 * Keeps timing figures for a run and prints its end-of-run summary on stdout. note_progress is
 * called repeatedly with the time since start and watches the model's block and reset counters. It
 * fills the file-level timestamps and gaps between blocks. print_report turns those into a
 * first-block-to-reset time and gap statistics, beside the model's counters, the flash CRC and one
 * line per unit. dump_flash writes the flash up to the highest written byte to a file.
 */
#include "run_report.h"

#include <stdio.h>
#include <stdlib.h>

// Only the first 4096 gaps are kept; later ones are not recorded, so the statistics cover those
// alone.
enum { MAX_TIMED_BLOCKS = 4096 };

// When the first block and the last reset frame arrived (nanoseconds since start; 0: not yet),
// and the gaps between blocks.
static uint64_t first_block_ns, last_block_ns, last_reset_ns;
static uint32_t blocks_seen, resets_seen;
static uint32_t block_gap_us[MAX_TIMED_BLOCKS];
static int timed_blocks;

void note_progress(const device_model *d, uint64_t since_start_ns)
{
    // A change in the count is one event however large it is, so several blocks counted between
    // two calls give one gap.
    if (d->stats.blocks != blocks_seen) {
        blocks_seen = d->stats.blocks;
        // The first block starts the timing; each later one records the gap to the previous block
        // in microseconds.
        if (first_block_ns == 0)
            first_block_ns = since_start_ns;
        else if (timed_blocks < MAX_TIMED_BLOCKS)
            block_gap_us[timed_blocks++] = (uint32_t)((since_start_ns - last_block_ns) / 1000u);
        last_block_ns = since_start_ns;
    }
    if (d->stats.resets != resets_seen) {
        resets_seen = d->stats.resets;
        last_reset_ns = since_start_ns;
    }
}

static int compare_u32(const void *a, const void *b)
{
    uint32_t x = *(const uint32_t *)a, y = *(const uint32_t *)b;
    // Returns -1, 0 or 1 by comparison rather than subtraction, so large values cannot wrap.
    return x < y ? -1 : x > y;
}

static void print_block_gaps(void)
{
    if (timed_blocks == 0)
        return;
    qsort(block_gap_us, (size_t)timed_blocks, sizeof block_gap_us[0], compare_u32);
    // Indices into the sorted gaps: with 10 gaps the median is index 5 and p90 index 9, the
    // largest; with 1 gap both are index 0.
    int median = timed_blocks / 2, p90 = timed_blocks * 9 / 10;
    printf("devsim: ms between blocks: min %.1f, median %.1f, p90 %.1f, max %.1f over %d gaps\n",
           block_gap_us[0] / 1e3, block_gap_us[median] / 1e3, block_gap_us[p90] / 1e3,
           block_gap_us[timed_blocks - 1] / 1e3, timed_blocks);
}

static void print_unit(const device_model *d, const device_unit *u)
{
    printf("devsim: unit %u: %s, crc 0x%04x over 0x%x bytes from 0x%x, %u blocks, in at %.3f s", u->number,
           device_outcome_name(u->outcome), u->crc, u->crc_length, u->crc_address, u->blocks,
           (double)(u->in_us - d->start_us) / 1e6);
    // An out_us of 0 means the unit has not left the fixture.
    if (u->out_us != 0)
        printf(", out at %.3f s", (double)(u->out_us - d->start_us) / 1e6);
    if (!d->faults.no_unit_id) {
        printf(", id ");
        for (int i = 0; i < DEVICE_UNIT_ID_LENGTH; i++)
            printf("%02x", u->id[i]);
    }
    if (d->faults.serial_length > 0) {
        printf(", serial ");
        // Bounded by DEVICE_SERIAL_MAX as well, even when serial_length is larger.
        for (uint32_t i = 0; i < d->faults.serial_length && i < DEVICE_SERIAL_MAX; i++)
            printf("%02x", u->serial[i]);
    }
    printf("\n");
}

// One line for each unit, the one still in the fixture last, then the counts of each outcome.
static void print_units(const device_model *d)
{
    // Counts start from the model's totals for ended units; the current unit is then added under
    // its present outcome.
    uint32_t count[UNIT_INTERRUPTED + 1];
    for (int i = 0; i <= UNIT_INTERRUPTED; i++)
        count[i] = d->ended_by_outcome[i];
    uint32_t i = 0;
    // Only the first DEVICE_MAX_UNITS ended units are stored and listed; any beyond that get one
    // summary line.
    for (; i < d->units_ended && i < DEVICE_MAX_UNITS; i++)
        print_unit(d, &d->ended[i]);
    if (d->units_ended > i)
        printf("devsim: %u more units out, not listed\n", d->units_ended - i);
    uint32_t total = d->units_ended;
    device_unit u;
    if (device_current_unit(d, &u)) {
        print_unit(d, &u);
        count[u.outcome]++;
        total++;
    }
    printf("devsim: units %u: %u verified, %u failed, %u interrupted, %u untouched\n", total, count[UNIT_VERIFIED],
           count[UNIT_FAILED], count[UNIT_INTERRUPTED], count[UNIT_UNTOUCHED]);
}

void print_report(const device_model *d, uint64_t line_overflows, bool quiet)
{
    const device_stats *s = &d->stats;
    // Printed only when a reset came after the first block.
    if (first_block_ns != 0 && last_reset_ns > first_block_ns)
        printf("devsim: first block at %.3f s, reset at %.3f s: %.3f s from first block to reset\n",
               (double)first_block_ns / 1e9, (double)last_reset_ns / 1e9,
               (double)(last_reset_ns - first_block_ns) / 1e9);
    print_block_gaps();
    printf("devsim: probes %u, blocks %u, rewrites %u, queries %u, resets %u, bad frames %u, noise bytes %u\n",
           s->probes, s->blocks, s->rewrites, s->queries, s->resets, s->bad_frames, s->noise_bytes);
    printf("devsim: replies %u sent, %u dropped, %u corrupted, %u late, %u noisy, %u overflowed\n",
           s->replies_sent, s->replies_dropped, s->replies_corrupted, s->replies_late, s->replies_noisy,
           s->replies_overflowed);
    if (s->line_noise_bytes > 0)
        printf("devsim: line noise %u bytes\n", s->line_noise_bytes);
    // Without a query from the tool the CRC runs from the flash base over the highest written
    // length; after a query it covers the queried range.
    uint32_t address = DEVICE_FLASH_BASE;
    uint32_t length = s->highest_written;
    if (d->queried) {
        address = d->query_address;
        length = d->query_length;
    }
    printf("devsim: flash crc 0x%04x over 0x%x bytes from 0x%x\n", device_flash_crc(d, address, length), length,
           address);
    print_units(d);
    fflush(stdout);
    if (line_overflows > 0 && !quiet)
        fprintf(stderr, "devsim: %llu bytes lost to full line buffers\n", (unsigned long long)line_overflows);
}

bool dump_flash(const device_model *d, const char *path)
{
    FILE *f = fopen(path, "wb");
    if (!f)
        return false;
    // Writes the first highest_written bytes of flash. The file is closed even after a short
    // write, and both the write and the close must succeed.
    size_t n = d->stats.highest_written;
    bool ok = fwrite(d->flash, 1, n, f) == n;
    return fclose(f) == 0 && ok;
}
