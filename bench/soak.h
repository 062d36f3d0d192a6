// The fault soak in virtual time: seeded updates of the device model with random device
// faults and line conditions, each judged by how it ended. The measurement program prints its
// table; a test runs it to assert that none ends in a false success or a hang.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <vector>

#include "updater.h"
#include "virtual_line.h"

// The kinds of line a soak run draws (at most one a run, beside the device's own faults).
enum soak_line_kind {
    SOAK_LINE_CLEAN,
    SOAK_LINE_STRAY_BYTE,
    SOAK_LINE_NOISE,
    SOAK_LINE_TRICKLE,
    SOAK_LINE_TRAILING_ZEROS,
    SOAK_LINE_ECHO,
    SOAK_LINE_ECHO_NO_DEVICE,
    SOAK_LINE_KINDS
};

struct virtual_outcome {
    update_state state;
    bool flash_right;
    uint64_t link_up_us;
    uint64_t done_us;
    std::vector<uint64_t> block_sends_us;
};

struct soak_figures {
    int runs;
    int completed_right;
    int failed_wrong;
    int failed_right;
    int false_successes;
    int impossible; // no end possible: no device behind the adapter
    int hangs;      // no end although one was possible
    int line_kinds[SOAK_LINE_KINDS];
};

// One update of `image` against the device model with `faults`, as the window's 10 ms timer
// drives it, until it ends or `limit_us` of virtual time have passed.
virtual_outcome run_virtual_update(virtual_line *line, const device_faults &faults, std::vector<uint8_t> &image,
                                   uint64_t limit_us);
// `runs` seeded updates (only run `only` when it is 0 or more); each run that ends badly is
// described on `report`. Runs with no end give up after `limit_us` of virtual time.
soak_figures run_soak(std::vector<uint8_t> &image, int runs, uint32_t seed, int only, uint64_t limit_us, FILE *report);
void print_soak_figures(FILE *out, const soak_figures &s, size_t image_size);
