/*
 * Runs the fault soak. Each run draws a random device and line from one xorshift stream. It then
 * drives one update of the image through the virtual line in 10 ms steps of virtual time and sorts
 * how that update ended into the figures. random_conditions uses the stream in the same order for
 * every run, so run i gets the same conditions whether or not the other runs are made.
 * run_virtual_update reuses one host and one frame buffer across runs and sets the line up afresh
 * each time. Each run that ends badly is described on the report, with its drawn faults and the
 * device's counters.
 */
#include "soak.h"

#include <string.h>

#include <memory>

#include "frame_codec.h"
#include "virtual_host.h"

static const uint64_t MS = 1000;

virtual_outcome run_virtual_update(virtual_line *line, const device_faults &faults, std::vector<uint8_t> &image,
                                   uint64_t limit_us)
{
    // Static, so every call shares one host and one frame buffer; line_init and
    // attach_virtual_host set them up again on each call, so calls must not overlap.
    static virtual_host host;
    static uint8_t frame[FRAME_CAPACITY];
    line_init(line, &faults, 0);
    attach_virtual_host(&host, line, 0);
    updater u;
    start_virtual_update(&u, frame, image.data(), (int32_t)image.size());
    virtual_outcome o = {};
    size_t seen_writes = 0;
    // Each pass polls the updater once, then moves virtual time on by 10 ms as the timer would;
    // the limit ends a run that never reaches DONE or FAILED.
    while (u.state != STATE_DONE && u.state != STATE_FAILED && line->now_us < limit_us) {
        poll_updater(&u);
        // Only the writes made since the last pass are looked at; each one longer than a query
        // frame is taken as a block send and its time kept.
        for (; seen_writes < host.written.size(); seen_writes++)
            if (host.written[seen_writes].size() > QUERY_FRAME_LENGTH)
                o.block_sends_us.push_back(host.write_times_us[seen_writes]);
        // Set once, on the first pass that finds the updater awaiting a block acknowledgement: the
        // time of the first block send when there is one, else the current virtual time.
        if (o.link_up_us == 0 && u.state == STATE_AWAIT_BLOCK_ACK)
            o.link_up_us = o.block_sends_us.empty() ? line->now_us : o.block_sends_us.front();
        line_advance_to(line, line->now_us + 10 * MS);
    }
    o.state = u.state;
    o.done_us = line->now_us;
    // Only the first image.size() bytes of the device's flash are compared with the image.
    o.flash_right = memcmp(line->device.flash, image.data(), image.size()) == 0;
    return o;
}

// Xorshift step with shifts 13, 17 and 5; a state of 0 stays 0 for ever, so callers must seed it
// with a value other than 0.
static uint32_t next_random(uint32_t *state)
{
    uint32_t x = *state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return *state = x;
}

static double uniform(uint32_t *state, double top)
{
    // The top 24 bits over 2^24 give a value in [0, 1), which is then scaled to [0, top): with top
    // 3000 the result can be 2999.99 but never 3000.
    return top * (double)(next_random(state) >> 8) / 16777216.0;
}

// A line and device as the soak draws them: the device's faults, then at most one line
// condition (a line has one kind of trouble; two at once, such as a stray byte ahead of a
// trickling answer, can need more than the two reads a poll makes).
static device_faults random_conditions(uint32_t *r, size_t image_size, soak_line_kind *kind)
{
    device_faults f;
    device_default_faults(&f);
    f.seed = next_random(r);
    f.plug_in_delay_ms = (uint32_t)uniform(r, 3000);
    f.drop_rate = uniform(r, 0.1);
    f.corrupt_rate = uniform(r, 0.1);
    f.noise_rate = uniform(r, 0.1);
    f.late_rate = uniform(r, 0.1);
    // About one run in five gets a stuck byte, at an offset drawn within the image, and -1 means
    // none; the second draw happens only in that case, so it shifts every later draw of the run.
    f.stuck_offset = uniform(r, 1) < 0.2 ? (int32_t)uniform(r, (double)image_size) : -1;
    f.program_us_per_block = (uint32_t)uniform(r, 40000);
    f.answer_us = (uint32_t)uniform(r, 30000);
    // No two requests take a real device exactly as long: without jitter, a line condition
    // and the tool's own rhythm can lock into the same collision on every resend.
    f.timing_jitter = uniform(r, 0.2);
    // This draw picks the line: below 0.5 clean, then a tenth each for a stray byte, noise,
    // trickle and trailing zeros, and the last 0.2 an echo; from 0.97 up the echo has no device
    // behind it, so about three runs in a hundred have no device.
    double line = uniform(r, 1);
    if (line < 0.5) {
        *kind = SOAK_LINE_CLEAN;
    } else if (line < 0.6) {
        *kind = SOAK_LINE_STRAY_BYTE;
        f.stray_before_us = 25000 + (uint32_t)uniform(r, 40000);
    } else if (line < 0.7) {
        *kind = SOAK_LINE_NOISE;
        f.noise_period_us = 150000 + (uint32_t)uniform(r, 250000);
    } else if (line < 0.8) {
        // Within the 20 ms that ends a read, and slow enough that the longest answer (15
        // bytes) still spans at most two reads, as a byte every 9 ms does.
        *kind = SOAK_LINE_TRICKLE;
        f.chunk_bytes = 1 + (int32_t)uniform(r, 4);
        f.chunk_gap_us = (uint32_t)uniform(r, f.chunk_bytes == 1 ? 9000 : 18000);
    } else if (line < 0.9) {
        *kind = SOAK_LINE_TRAILING_ZEROS;
        f.zeros_after = 1 + (int32_t)uniform(r, 4);
    } else {
        f.echo = true;
        f.absent = line >= 0.97;
        *kind = f.absent ? SOAK_LINE_ECHO_NO_DEVICE : SOAK_LINE_ECHO;
    }
    return f;
}

soak_figures run_soak(std::vector<uint8_t> &image, int runs, uint32_t seed, int only, uint64_t limit_us, FILE *report)
{
    std::unique_ptr<virtual_line> line(new virtual_line);
    uint32_t r = seed ? seed : 1;
    soak_figures s = {};
    s.runs = runs;
    for (int i = 0; i < runs; i++) {
        soak_line_kind kind;
        // Drawn before the skip for `only`, so the stream advances the same way in every run and a
        // replayed run sees exactly the conditions it had among all the others.
        device_faults f = random_conditions(&r, image.size(), &kind);
        if (only >= 0 && i != only)
            continue;
        // Counted only for runs actually made, so with `only` a single kind is counted once.
        s.line_kinds[kind]++;
        virtual_outcome o = run_virtual_update(line.get(), f, image, limit_us);
        const char *verdict;
        // A completed update counts as right only when the flash matches and a device was there;
        // any other completion, including one with no device, is a false success.
        if (o.state == STATE_DONE && o.flash_right && !f.absent) {
            s.completed_right++;
            verdict = NULL;
        } else if (o.state == STATE_DONE) {
            s.false_successes++;
            verdict = "FALSE SUCCESS";
        } else if (o.state == STATE_FAILED) {
            (o.flash_right ? s.failed_right : s.failed_wrong)++;
            verdict = o.flash_right ? "FAILED with the right flash"
                      : f.stuck_offset < 0 && !f.echo ? "FAILED without a stuck byte or an echo"
                                                      : NULL;
        } else if (f.absent) {
            // With no device, nothing can verify.
            s.impossible++;
            verdict = NULL;
        } else {
            s.hangs++;
            verdict = "HANG";
        }
        if (verdict != NULL && report != NULL) {
            // The device model's counters from the run just made, read before the line is reused
            // for the next run.
            const device_stats &d = line->device.stats;
            fprintf(report, "  run %d: %s (seed %u, echo %d, absent %d, stuck %d, drop %.2f corrupt %.2f noise %.2f late %.2f)\n", i,
                   verdict, f.seed, f.echo, f.absent, f.stuck_offset, f.drop_rate, f.corrupt_rate, f.noise_rate, f.late_rate);
            fprintf(report, "    line: stray %u us, noise every %u us, chunks %d every %u us, zeros %d; answer %u us, program %u us\n",
                    f.stray_before_us, f.noise_period_us, f.chunk_bytes, f.chunk_gap_us, f.zeros_after, f.answer_us,
                    f.program_us_per_block);
            fprintf(report, "    device: blocks %u rewrites %u queries %u bad %u noise %u sent %u dropped %u late %u overflowed %u\n",
                    d.blocks, d.rewrites, d.queries, d.bad_frames, d.noise_bytes, d.replies_sent, d.replies_dropped,
                    d.replies_late, d.replies_overflowed);
        }
    }
    return s;
}

void print_soak_figures(FILE *out, const soak_figures &s, size_t image_size)
{
    fprintf(out, "soak in virtual time: %d runs of %zu bytes\n", s.runs, image_size);
    fprintf(out, "  completed, right flash                 %d\n", s.completed_right);
    fprintf(out, "  FAILED, wrong flash                    %d\n", s.failed_wrong);
    fprintf(out, "  FAILED, right flash                    %d\n", s.failed_right);
    fprintf(out, "  false successes                        %d\n", s.false_successes);
    fprintf(out, "  no end, none possible (no device)      %d\n", s.impossible);
    fprintf(out, "  hangs where an end was possible        %d\n", s.hangs);
}
