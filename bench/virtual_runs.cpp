// Whole updates in virtual time: the engine, the device model and the 115200 8E1 line with a
// fake clock, so what the protocol's own timing costs shows with no operating system in the way.
//   virtual_runs bench IMAGE [PROGRAM_MS]  one update: times, wire floor, per-block spread
//   virtual_runs soak IMAGE [RUNS] [SEED] [ONLY]  seeded updates with random faults and line
//                                          conditions: outcome table (ONLY: replay that run;
//                                          VIRTUAL_TRACE=1 shows its trace)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "frame_codec.h"
#include "image_fill.h"
#include "report.h"
#include "soak.h"
#include "updater.h"
#include "virtual_line.h"

namespace {

const uint64_t MS = 1000;
FILE *figures; // standard output as it was; the trace itself goes nowhere
const uint64_t HANG_LIMIT_US = 3600ull * 1000 * MS; // an hour of virtual time

std::vector<uint8_t> load(const char *path)
{
    std::vector<uint8_t> raw;
    FILE *f = fopen(path, "rb");
    if (f == NULL) {
        fprintf(stderr, "virtual_runs: cannot read %s\n", path);
        exit(2);
    }
    int c;
    while ((c = fgetc(f)) != EOF)
        raw.push_back((uint8_t)c);
    fclose(f);
    int32_t size = 0;
    uint8_t *filled = fill_image(raw.data(), (int64_t)raw.size(), &size);
    std::vector<uint8_t> image(filled, filled + size);
    free(filled);
    return image;
}

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    size_t i = (size_t)(p * (double)(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

int bench(std::vector<uint8_t> &image, double program_ms)
{
    std::unique_ptr<virtual_line> line(new virtual_line);
    device_faults f;
    device_default_faults(&f);
    f.program_us_per_block = (uint32_t)(program_ms * 1000.0);
    virtual_outcome o = run_virtual_update(line.get(), f, image, HANG_LIMIT_US);
    double seconds = (double)(o.done_us - o.link_up_us) / 1e6;
    // Every byte of every request and reply after link-up, at 11 bits a byte.
    int blocks = (int)(image.size() / BLOCK_SIZE);
    double wire_bytes = blocks * (double)(BLOCK_SIZE + BLOCK_FRAME_OVERHEAD + 11) + (13 + 15) + (5 + 5);
    double floor = wire_bytes * 11.0 / 115200.0;
    std::vector<double> per_block;
    for (size_t i = 1; i < o.block_sends_us.size(); i++)
        per_block.push_back((double)(o.block_sends_us[i] - o.block_sends_us[i - 1]) / 1000.0);
    fprintf(figures, "virtual time: %s, %zu bytes, programming %.1f ms a block\n",
           o.state == STATE_DONE ? "completed" : "NOT completed", image.size(), program_ms);
    fprintf(figures, "  link-up to reset acknowledged  %7.2f s  (%.2fx the wire floor)  %6.0f bytes/s\n", seconds,
           seconds / floor, (double)image.size() / seconds);
    fprintf(figures, "  wire floor                     %7.2f s  (%.0f bytes at 11 bits)\n", floor, wire_bytes);
    if (!per_block.empty())
        fprintf(figures, "  per block ms: min %.1f  median %.1f  p90 %.1f  max %.1f\n", percentile(per_block, 0),
               percentile(per_block, 0.5), percentile(per_block, 0.9), percentile(per_block, 1));
    return o.state == STATE_DONE ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: virtual_runs bench IMAGE [PROGRAM_MS] | soak IMAGE [RUNS] [SEED] [ONLY]\n");
        return 2;
    }
    std::vector<uint8_t> image = load(argv[2]);
    // The trace would drown the figures: it goes nowhere unless VIRTUAL_TRACE is set.
    fflush(stdout);
    figures = fdopen(dup(fileno(stdout)), "w");
    if (figures == NULL || (getenv("VIRTUAL_TRACE") == NULL && freopen("/dev/null", "w", stdout) == NULL))
        return 2;
    if (strcmp(argv[1], "bench") == 0)
        return bench(image, argc > 3 ? atof(argv[3]) : 5.0);
    if (strcmp(argv[1], "soak") == 0)
    {
        soak_figures s = run_soak(image, argc > 3 ? atoi(argv[3]) : 200, argc > 4 ? (uint32_t)strtoul(argv[4], NULL, 10) : 1,
                                  argc > 5 ? atoi(argv[5]) : -1, HANG_LIMIT_US, figures);
        print_soak_figures(figures, s, image.size());
        return s.false_successes == 0 && s.hangs == 0 ? 0 : 1;
    }
    fprintf(stderr, "virtual_runs: unknown mode %s\n", argv[1]);
    return 2;
}
