/*
 * Turns devsim's command line into an options struct, with its device_faults inside, which main
 * then hands to the device model and the port. parse_options first lays down the defaults, then
 * tries each argument as a flag and, failing that, as an option that takes the next argument as
 * its value. The small parsers each return false on any bad or missing text, so the caller can
 * name the option. Checks between options and the reading of --flash-file come only after every
 * argument has been seen. The result is 0 to run, 1 after --help and 2 on an error.
 */
#include "options.h"

#include <ctype.h>
#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "firmware_file.h"

static bool parse_u32(const char *text, uint32_t *out)
{
    if (!text)
        return false;
    char *end = nullptr;
    errno = 0;
    // Base 0: decimal, 0x hex, and a leading 0 means octal, so "010" gives 8 and "0x10" gives 16.
    unsigned long long v = strtoull(text, &end, 0);
    // errno was cleared just before, so only this call's ERANGE counts. end == text means no
    // digits at all, a non-NUL *end means trailing text such as "12ms", and a leading minus is
    // refused because strtoull would negate it into a huge value.
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || v > 0xFFFFFFFFull)
        return false;
    *out = (uint32_t)v;
    return true;
}

static bool parse_double(const char *text, double lo, double hi, double *out)
{
    if (!text)
        return false;
    char *end = nullptr;
    errno = 0;
    double v = strtod(text, &end);
    // The range test is written negated so that a NaN, which fails every comparison, is refused
    // along with out-of-range values.
    if (errno != 0 || end == text || *end != '\0' || !(v >= lo && v <= hi))
        return false;
    *out = v;
    return true;
}

// A comma-separated list of unit numbers from 1, at most DEVICE_MAX_FAILING_UNITS of them.
static bool parse_units_list(const char *text, uint32_t *units, int32_t *count)
{
    // *count is reset first, so a repeated option replaces the list rather than adding to it.
    // Traced for "2,5": item "2" is stored and p moves past the comma; item "5" is stored, p[1] is
    // NUL, and the result is true with a count of 2.
    if (!text)
        return false;
    *count = 0;
    const char *p = text;
    for (;;) {
        char item[16];
        size_t n = strcspn(p, ",");
        // An empty item ("2,,5", a leading comma or a trailing one), an item too long for the
        // buffer, or a 17th item all fail. The count is tested before each store, so units[] is
        // never written past its 16 slots.
        if (n == 0 || n >= sizeof item || *count == DEVICE_MAX_FAILING_UNITS)
            return false;
        memcpy(item, p, n);
        item[n] = '\0';
        uint32_t unit = 0;
        // Zero is refused because units are numbered from 1.
        if (!parse_u32(item, &unit) || unit == 0)
            return false;
        units[(*count)++] = unit;
        if (p[n] == '\0')
            return true;
        p += n + 1;
    }
}

// ADDRESS:LENGTH of a serial field, inside the flash, LENGTH 1 to DEVICE_SERIAL_MAX.
static bool parse_serial_range(const char *text, device_faults *f)
{
    if (text == nullptr)
        return false;
    char *end = nullptr;
    unsigned long long address = strtoull(text, &end, 0);
    // The address must be followed directly by ':', as in "0x08004100:16".
    if (end == text || *end != ':')
        return false;
    char *last = nullptr;
    unsigned long length = strtoul(end + 1, &last, 0);
    // The bounds are those of the build's flash, not of --flash-size, and the sum is done in
    // unsigned long long so address plus length cannot wrap. With base 0x08004000 and a 64K flash,
    // 0x08013FF0:16 ends exactly at the top and is accepted, while 0x08013FF8:16 is refused.
    if (last == end + 1 || *last != '\0' || length < 1 || length > DEVICE_SERIAL_MAX || address < DEVICE_FLASH_BASE ||
        address + length > (unsigned long long)DEVICE_FLASH_BASE + DEVICE_FLASH_SIZE)
        return false;
    f->serial_address = (uint32_t)address;
    f->serial_length = (uint32_t)length;
    return true;
}

// Bytes in hex, two digits a byte, at most `capacity` of them.
static bool parse_hex(const char *text, uint8_t *out, uint32_t capacity, uint32_t *length)
{
    if (text == nullptr)
        return false;
    size_t n = strlen(text);
    // An empty string or an odd digit count is refused, and so is anything longer than `capacity`
    // bytes, so out cannot be overrun.
    if (n == 0 || n % 2 != 0 || n / 2 > capacity)
        return false;
    for (size_t i = 0; i < n; i += 2) {
        char pair[3] = {text[i], text[i + 1], '\0'};
        // Each pair is checked with isxdigit before strtoul, so strtoul never sees the signs,
        // spaces or 0x it would otherwise allow. The cast to unsigned char keeps isxdigit defined
        // for negative chars. "0A1b" gives 0x0A and 0x1B, length 2.
        if (!isxdigit((unsigned char)pair[0]) || !isxdigit((unsigned char)pair[1]))
            return false;
        out[i / 2] = (uint8_t)strtoul(pair, nullptr, 16);
    }
    *length = (uint32_t)(n / 2);
    return true;
}

// Milliseconds, fractions allowed, kept in microseconds.
static bool parse_ms(const char *text, uint32_t *us)
{
    double ms = 0;
    // The 4,000,000 ms ceiling keeps ms * 1000 at or under 4e9, which fits the uint32_t
    // microseconds.
    if (!parse_double(text, 0, 4000000, &ms))
        return false;
    *us = (uint32_t)llround(ms * 1000.0);
    return true;
}

// Reads --flash-file into a buffer that lives as long as the program; at most the flash.
static bool read_flash_file(const char *path, device_faults *f)
{
    // Static, because faults->flash_contents keeps pointing at it after this returns, for as long
    // as the model runs.
    static uint8_t contents[DEVICE_FLASH_SIZE];
    FILE *in = fopen(path, "rb");
    if (in == nullptr) {
        fprintf(stderr, "devsim: cannot read --flash-file %s: %s\n", path, strerror(errno));
        return false;
    }
    size_t n = fread(contents, 1, sizeof contents, in);
    // fread stops at the flash size, so one more byte is needed to tell a file of exactly that
    // size from a larger one. A shorter file, even an empty one, is accepted with its own length.
    bool more = fgetc(in) != EOF;
    fclose(in);
    if (more) {
        // The limit is the build's flash, not --flash-size.
        fprintf(stderr, "devsim: --flash-file %s is larger than the flash (%uK)\n", path,
                (unsigned)(DEVICE_FLASH_SIZE / 1024));
        return false;
    }
    f->flash_contents = contents;
    f->flash_contents_length = (uint32_t)n;
    return true;
}

void print_usage(FILE *f)
{
    // The only conversion is the %u at the end, the flash size in K. "%%" prints a literal percent
    // sign. The defaults named here (115200, 5500, 9, 1000) are set in parse_options and
    // device_default_faults.
    fprintf(f,
            "usage: devsim [options]\n"
            "Serves a simulated bootloader (unit 4, flash at 0x08004000, 8E1 line timing) on a new\n"
            "pseudo-terminal; the first line printed is 'devsim: port /dev/pts/N'.\n"
            "  --link PATH              make PATH a symlink to the port (removed on exit)\n"
            "  --baud N                 line speed for the byte timing (default 115200)\n"
            "  --seed N                 seed of every random choice below (default 0)\n"
            "The device:\n"
            "  --flash-size SIZE        its flash from 0x08004000 (default and most: this build's,\n"
            "                           %uK); bytes, 0x hex, or with K or M, as 64K or 0x10000.\n"
            "                           A block or query reaching past it gets no answer\n"
            "  --plug-in-delay MS       hear nothing for MS after start\n"
            "  --plug-in-after-probes N ignore everything until N contact probes were heard\n"
            "  --drop RATE              share (0..1) of answers never sent\n"
            "  --corrupt RATE           share of answers with one bit flipped\n"
            "  --noise RATE             share of answers preceded by 1..8 random bytes\n"
            "  --late RATE              share of block acknowledgements held back...\n"
            "  --late-ms MS             ...this long (default 5500)\n"
            "  --stuck-offset N         the flash byte at image offset N never programs\n"
            "  --stuck-once             ...only until the first verify (so a retry succeeds)\n"
            "  --program-ms MS          time to program a block before its acknowledgement\n"
            "  --program-us US          the same in microseconds\n"
            "  --answer-us US           time to answer a query or a reset\n"
            "  --deaf-after-blocks N    hear nothing more once N blocks were programmed\n"
            "  --deaf-for-ms MS         ...only for MS, once, from the next request on\n"
            "  --no-reset-ack           restart on the reset without acknowledging it\n"
            "  --jitter SHARE           each programming or answer time varies by up to SHARE\n"
            "                           (0..1) either way\n"
            "  --unit-id-at ADDRESS     each unit's 12-byte unique ID (made from --seed and the\n"
            "                           unit's number) answers CRC queries there (default 0x1FFF7A10)\n"
            "  --no-unit-id             no ID: a query there gets no answer\n"
            "  --flash-file FILE        every unit comes with FILE in its flash from 0x08004000\n"
            "                           (instead of blank flash)\n"
            "The line (times in ms, fractions allowed):\n"
            "  --echo                   every byte the tool sends comes back (half-duplex adapter)\n"
            "  --echo-hold-ms MS        with --echo, the adapter stalls MS once in each request,\n"
            "                           after echoing its first 64 bytes (what follows waits too)\n"
            "  --no-device              nothing answers: with --echo, an adapter with no device\n"
            "  --stray-before-ms MS     one random byte MS before each answer but a probe's\n"
            "  --stray-before-probe     ...and before a probe's answer too\n"
            "  --noise-period-ms MS     one random byte about every MS (+-10 %%), all the time\n"
            "  --noise-every-ms MS      one random byte every MS exactly, all the time, between or\n"
            "                           inside frames as it falls\n"
            "  --chunk-bytes N          answers arrive in chunks of N bytes...\n"
            "  --chunk-gap-ms MS        ...MS apart (default 9)\n"
            "  --zeros-after N          N 0x00 bytes (at most 16) straight after each answer\n"
            "  --latency-ms MS          the adapter hands each answer over at its next latency tick\n"
            "                           (every MS from start, at most 255), as an FTDI latency timer\n"
            "                           flushes a part-filled buffer\n"
            "A line of units, as on a production bench:\n"
            "  --swap-ms MS             after a unit's reset acknowledgement the line is silent for\n"
            "                           MS (the unit taken out, the next put in; what arrives is\n"
            "                           ignored), then a new unit with blank flash answers\n"
            "  --units N                end after N units (needs --swap-ms), once the last one is\n"
            "                           out and the tool closed the port (or 250 ms passed)\n"
            "  --failing-units LIST     these units (from 1, e.g. 2,5; at most 16) have the\n"
            "                           --stuck-offset byte (default 0, --stuck-once applies), the\n"
            "                           others none (needs --swap-ms). A unit whose verify answer\n"
            "                           shows that byte has failed: it keeps answering while the\n"
            "                           tool works on it, is taken out MS after its last verify\n"
            "                           answer or block, and MS later the next unit answers\n"
            "  --dead-flash             a failing unit's flash takes no byte at all: it stays\n"
            "                           erased, and answers what every blank unit answers\n"
            "  --lose-verify-of-unit N  unit N's first verify answer is lost (needs --swap-ms)\n"
            "  --lose-reset-ack-of-unit N  unit N resets, but its acknowledgement is lost (needs\n"
            "                           --swap-ms)\n"
            "  --pull-unit N            unit N is taken out as it takes a block (its acknowledgement\n"
            "  --pull-at-blocks B       lost): block B (from 1)...\n"
            "  --pull-next-ms MS        ...and the next unit is in MS later (needs --swap-ms)\n"
            "  --pull-rate RATE         share (0..1) of units pulled likewise, each as it takes a\n"
            "                           block from 1 to B (default 1); --seed and the unit's number\n"
            "                           pick them and the block\n"
            "  --deaf-rate RATE         share of units, picked likewise, that stay in but hear\n"
            "                           nothing for --deaf-for-ms (needed) once, from the first\n"
            "                           request after a block of their own from 1 to\n"
            "                           --deaf-after-blocks (default 1)\n"
            "  --stuck-unit N           unit N takes no block after...\n"
            "  --stuck-at-blocks B      ...its first B (it still answers queries), and is taken out\n"
            "                           MS (--swap-ms) after the last block it was sent\n"
            "  --failed-bounce-ms MS    a failed unit's contacts bounce once: it hears nothing for\n"
            "                           MS from its verify answer on\n"
            "  --blank-units LIST       these units come blank, whatever --flash-file holds\n"
            "  --serial-at ADDRESS:LENGTH  each unit's line in the report gives its flash there\n"
            "                           (a serial field the tool writes), as ', serial HEX'\n"
            "  --rework-units LIST      these units come back for rework: their field at --serial-at\n"
            "  --rework-serial HEX      ...holds these bytes already\n"
            "  --out-after-queries N    each unit is taken out as it answers its Nth CRC query\n"
            "                           (probes not counted): a QA station's checked units\n"
            "The run:\n"
            "  --exit-after-reset       exit once a good reset acknowledgement went out and the\n"
            "                           tool closed the port (or 250 ms passed)\n"
            "  --exit-after-ms MS       exit after MS\n"
            "  --dump-flash FILE        on exit write the flash from 0x08004000 up to the highest\n"
            "                           byte written (exactly; empty when nothing was written)\n"
            "  --unplug-after-blocks N  pull the adapter once N blocks were accepted (the port\n"
            "                           and link vanish; the acknowledgement of block N is lost)\n"
            "  --replug-after-ms MS     plug it back after MS (default 1000) as a new port, printed\n"
            "                           again and re-linked\n"
            "  --unplug-when-failed     pull the adapter once the tool has taken the verify answer\n"
            "                           that shows a unit failed (it writes again; plugged back\n"
            "                           as above)\n"
            "  --quiet                  no connection log on stderr\n"
            "  --help                   this text\n"
            "On exit (and on SIGINT/SIGTERM) it prints its counts and the flash CRC over the last\n"
            "verify range (or up to the highest byte written) to stdout, then one line for each\n"
            "unit, the one still in last: 'devsim: unit N: OUTCOME, crc 0xCRC over 0xLEN bytes\n"
            "from 0xADDR, B blocks, in at S s[, out at S s][, id HEX]' (same range rule), and 'devsim:\n"
            "units N: V verified, F failed, I interrupted, U untouched', and exits 0. OUTCOME:\n"
            "verified (blocks, then a reset, every byte programmed as sent), failed (a verify\n"
            "showed the stuck byte), interrupted (blocks, no reset yet), untouched (no block:\n"
            "at most queries and a reset).\n"
            "The flash CRC line and --dump-flash are of the unit in, or of the last one out.\n",
            (unsigned)(DEVICE_FLASH_SIZE / 1024));
}

// Options without a value.
static bool parse_flag(const char *a, options *o)
{
    // Each flag only sets a bool, so repeating one changes nothing. An unknown name returns false,
    // and parse_options then tries it as an option with a value.
    if (strcmp(a, "--echo") == 0)
        o->faults.echo = true;
    else if (strcmp(a, "--no-device") == 0)
        o->faults.absent = true;
    else if (strcmp(a, "--stray-before-probe") == 0)
        o->faults.stray_before_probe = true;
    else if (strcmp(a, "--no-reset-ack") == 0)
        o->faults.no_reset_ack = true;
    else if (strcmp(a, "--exit-after-reset") == 0)
        o->exit_after_reset = true;
    else if (strcmp(a, "--quiet") == 0)
        o->quiet = true;
    else if (strcmp(a, "--stuck-once") == 0)
        o->faults.stuck_once = true;
    else if (strcmp(a, "--unplug-when-failed") == 0)
        o->unplug_when_failed = true;
    else if (strcmp(a, "--no-unit-id") == 0)
        o->faults.no_unit_id = true;
    else if (strcmp(a, "--dead-flash") == 0)
        o->faults.dead_flash = true;
    else
        return false;
    return true;
}

// Options with a value: false in *known for an unknown option, else whether the value is good.
static bool parse_valued(const char *a, const char *v, options *o, bool *known)
{
    // v is null when the option is the last argument. Every branch here either tests for that or
    // passes v to a parser that returns false on null. A repeated option keeps its last value.
    device_faults *f = &o->faults;
    uint32_t n = 0;
    *known = true;
    if (strcmp(a, "--link") == 0) {
        // The path is stored even when it is too long; the false return ends the run anyway.
        // strlen < PATH_CAPACITY leaves room for the terminator.
        o->link = v;
        return v && strlen(v) < PATH_CAPACITY;
    }
    if (strcmp(a, "--dump-flash") == 0) {
        o->dump_path = v;
        return v != nullptr;
    }
    if (strcmp(a, "--baud") == 0)
        return parse_u32(v, &o->baud) && o->baud >= 300;
    if (strcmp(a, "--seed") == 0)
        return parse_u32(v, &f->seed);
    if (strcmp(a, "--plug-in-delay") == 0)
        return parse_u32(v, &f->plug_in_delay_ms);
    if (strcmp(a, "--plug-in-after-probes") == 0)
        return parse_u32(v, &f->plug_in_after_probes);
    if (strcmp(a, "--drop") == 0)
        return parse_double(v, 0, 1, &f->drop_rate);
    if (strcmp(a, "--corrupt") == 0)
        return parse_double(v, 0, 1, &f->corrupt_rate);
    if (strcmp(a, "--noise") == 0)
        return parse_double(v, 0, 1, &f->noise_rate);
    if (strcmp(a, "--late") == 0)
        return parse_double(v, 0, 1, &f->late_rate);
    if (strcmp(a, "--late-ms") == 0)
        return parse_u32(v, &f->late_ms);
    if (strcmp(a, "--flash-size") == 0)
        return parse_flash_size(v, &f->flash_size) && f->flash_size <= DEVICE_FLASH_SIZE;
    if (strcmp(a, "--stuck-offset") == 0) {
        // The value is stored even when the check fails, which is harmless because parse_options
        // then returns 2. The check keeps the offset inside the flash, so it fits an int32_t.
        bool ok = parse_u32(v, &n) && n < DEVICE_FLASH_SIZE;
        f->stuck_offset = (int32_t)n;
        return ok;
    }
    if (strcmp(a, "--program-ms") == 0)
        return parse_ms(v, &f->program_us_per_block);
    if (strcmp(a, "--program-us") == 0)
        return parse_u32(v, &f->program_us_per_block);
    if (strcmp(a, "--answer-us") == 0)
        return parse_u32(v, &f->answer_us);
    if (strcmp(a, "--jitter") == 0)
        return parse_double(v, 0, 1, &f->timing_jitter);
    if (strcmp(a, "--echo-hold-ms") == 0)
        return parse_ms(v, &f->echo_hold_us);
    if (strcmp(a, "--stray-before-ms") == 0)
        return parse_ms(v, &f->stray_before_us);
    if (strcmp(a, "--noise-period-ms") == 0 || strcmp(a, "--noise-every-ms") == 0) {
        // Both names set the same period. Whichever came last decides whether the noise is exact
        // or varies by ±10 %.
        f->noise_exact = strcmp(a, "--noise-every-ms") == 0;
        // 0 turns the noise off. Any other period must be at least 100 µs (0.1 ms).
        return parse_ms(v, &f->noise_period_us) && (f->noise_period_us == 0 || f->noise_period_us >= 100);
    }
    if (strcmp(a, "--chunk-bytes") == 0) {
        // 0 means each answer arrives whole. The most is one longest reply.
        bool ok = parse_u32(v, &n) && n <= DEVICE_MAX_REPLY;
        f->chunk_bytes = (int32_t)n;
        return ok;
    }
    if (strcmp(a, "--chunk-gap-ms") == 0)
        return parse_ms(v, &f->chunk_gap_us);
    if (strcmp(a, "--zeros-after") == 0) {
        bool ok = parse_u32(v, &n) && n <= DEVICE_MAX_ZEROS;
        f->zeros_after = (int32_t)n;
        return ok;
    }
    if (strcmp(a, "--deaf-after-blocks") == 0)
        return parse_u32(v, &f->deaf_after_blocks);
    // Zero is refused here, so deafness for good comes from leaving --deaf-for-ms out, not from
    // giving it 0.
    if (strcmp(a, "--deaf-for-ms") == 0)
        return parse_ms(v, &f->deaf_for_us) && f->deaf_for_us > 0;
    if (strcmp(a, "--latency-ms") == 0)
        return parse_ms(v, &f->latency_us) && f->latency_us <= 255000;
    if (strcmp(a, "--swap-ms") == 0) {
        // The line of units is switched on even if the value then fails to parse. A swap of 0 ms
        // is still a line of units.
        f->unit_line = true;
        return parse_u32(v, &f->swap_ms);
    }
    if (strcmp(a, "--units") == 0)
        return parse_u32(v, &f->units) && f->units > 0;
    if (strcmp(a, "--failing-units") == 0)
        return parse_units_list(v, f->failing_units, &f->failing_count);
    if (strcmp(a, "--blank-units") == 0)
        return parse_units_list(v, f->blank_units, &f->blank_count);
    if (strcmp(a, "--serial-at") == 0)
        return parse_serial_range(v, f);
    if (strcmp(a, "--rework-units") == 0)
        return parse_units_list(v, f->rework_units, &f->rework_count);
    if (strcmp(a, "--rework-serial") == 0)
        return parse_hex(v, f->rework_serial, DEVICE_SERIAL_MAX, &f->rework_serial_length);
    if (strcmp(a, "--out-after-queries") == 0)
        return parse_u32(v, &f->out_after_queries) && f->out_after_queries > 0;
    if (strcmp(a, "--lose-verify-of-unit") == 0)
        return parse_u32(v, &f->verify_lost_unit) && f->verify_lost_unit > 0;
    if (strcmp(a, "--lose-reset-ack-of-unit") == 0)
        return parse_u32(v, &f->reset_ack_lost_unit) && f->reset_ack_lost_unit > 0;
    if (strcmp(a, "--pull-unit") == 0)
        return parse_u32(v, &f->pull_unit) && f->pull_unit > 0;
    if (strcmp(a, "--pull-at-blocks") == 0)
        return parse_u32(v, &f->pull_at_blocks) && f->pull_at_blocks > 0;
    if (strcmp(a, "--pull-next-ms") == 0)
        return parse_u32(v, &f->pull_next_ms);
    if (strcmp(a, "--pull-rate") == 0)
        return parse_double(v, 0, 1, &f->pull_rate);
    if (strcmp(a, "--deaf-rate") == 0)
        return parse_double(v, 0, 1, &f->deaf_rate);
    if (strcmp(a, "--stuck-unit") == 0)
        return parse_u32(v, &f->stuck_unit) && f->stuck_unit > 0;
    if (strcmp(a, "--stuck-at-blocks") == 0)
        return parse_u32(v, &f->stuck_at_blocks);
    if (strcmp(a, "--failed-bounce-ms") == 0)
        return parse_ms(v, &f->failed_bounce_us);
    if (strcmp(a, "--unit-id-at") == 0)
        return parse_u32(v, &f->unit_id_address) && f->unit_id_address <= 0xFFFFFFFFu - DEVICE_UNIT_ID_LENGTH;
    if (strcmp(a, "--flash-file") == 0) {
        // Only the path is kept here. The file is read after the loop, so when the option is
        // repeated only the last file is read.
        o->flash_file = v;
        return v != nullptr;
    }
    if (strcmp(a, "--exit-after-ms") == 0)
        return parse_u32(v, &o->exit_after_ms);
    if (strcmp(a, "--unplug-after-blocks") == 0)
        return parse_u32(v, &o->unplug_after_blocks);
    if (strcmp(a, "--replug-after-ms") == 0)
        return parse_u32(v, &o->replug_after_ms);
    *known = false;
    return false;
}

int parse_options(int argc, char **argv, options *o)
{
    // Zeroing first leaves every field that no default or option sets at 0, false or null.
    memset(o, 0, sizeof *o);
    // The defaults go in after the memset and before the loop, so any option overrides them.
    // chunk_gap_us and replug_after_ms are set here, not in device_default_faults.
    device_default_faults(&o->faults);
    o->faults.chunk_gap_us = 9000;
    o->baud = 115200;
    o->replug_after_ms = 1000;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (strcmp(a, "--help") == 0) {
            print_usage(stdout);
            // --help stops parsing at once. main turns the 1 into exit status 0.
            return 1;
        }
        if (parse_flag(a, o))
            continue;
        bool known = false;
        // The next argument is passed as the value whatever it looks like, so "--seed --echo"
        // fails as a bad value for --seed and is not read as two options.
        bool ok = parse_valued(a, i + 1 < argc ? argv[i + 1] : nullptr, o, &known);
        if (!known) {
            fprintf(stderr, "devsim: unknown option %s\n", a);
            print_usage(stderr);
            return 2;
        }
        if (!ok) {
            fprintf(stderr, "devsim: bad or missing value for %s\n", a);
            return 2;
        }
        // Skips the value the option just consumed.
        i++;
    }
    // These checks run after the loop, so the order of the options does not matter. --swap-ms is
    // what sets unit_line.
    if ((o->faults.units > 0 || o->faults.failing_count > 0) && !o->faults.unit_line) {
        fprintf(stderr, "devsim: --units and --failing-units need --swap-ms\n");
        return 2;
    }
    if ((o->faults.pull_rate > 0.0 || o->faults.deaf_rate > 0.0) && !o->faults.unit_line) {
        fprintf(stderr, "devsim: --pull-rate and --deaf-rate need --swap-ms\n");
        return 2;
    }
    // A deaf_rate would otherwise pick units to go deaf for a time of 0.
    if (o->faults.deaf_rate > 0.0 && o->faults.deaf_for_us == 0) {
        fprintf(stderr, "devsim: --deaf-rate needs --deaf-for-ms\n");
        return 2;
    }
    // read_flash_file prints its own message.
    if (o->flash_file != nullptr && !read_flash_file(o->flash_file, &o->faults))
        return 2;
    // Giving either rework option requires both. The hex must be exactly as long as the
    // --serial-at field, and since parse_hex refuses an empty string, rework without --serial-at
    // always fails. For example, --serial-at 0x08004100:4 --rework-serial 01020304 --rework-units
    // 3 passes.
    if ((o->faults.rework_count > 0 || o->faults.rework_serial_length > 0) &&
        (o->faults.rework_count == 0 || o->faults.rework_serial_length != o->faults.serial_length)) {
        fprintf(stderr, "devsim: --rework-units needs --rework-serial HEX of --serial-at's LENGTH bytes\n");
        return 2;
    }
    return 0;
}
