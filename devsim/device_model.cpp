#include "device_model.h"

#include <string.h>

static uint32_t next_random(device_model *d)
{
    uint32_t x = d->random_state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    d->random_state = x;
    return x;
}

// Rates of 0 and 1 never consult the generator, so switching one fault on leaves the others'
// draws where they were.
static bool chance(device_model *d, double rate)
{
    if (rate <= 0.0)
        return false;
    if (rate >= 1.0)
        return true;
    return (double)(next_random(d) >> 8) / 16777216.0 < rate;
}

static uint32_t random_below(device_model *d, uint32_t n)
{
    return n == 0 ? 0 : next_random(d) % n;
}

static uint32_t read_be32(const uint8_t *p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

static uint16_t crc16_update(uint16_t crc, uint8_t byte)
{
    crc ^= byte;
    for (int bit = 0; bit < 8; bit++)
        crc = (crc & 1u) ? (uint16_t)((crc >> 1) ^ 0xA001u) : (uint16_t)(crc >> 1);
    return crc;
}

uint16_t device_crc16(const uint8_t *bytes, int32_t count)
{
    uint16_t crc = 0xFFFF;
    for (int32_t i = 0; i < count; i++)
        crc = crc16_update(crc, bytes[i]);
    return crc;
}

uint16_t device_flash_crc(const device_model *d, uint32_t address, uint32_t length)
{
    uint16_t crc = 0xFFFF;
    for (uint64_t a = address; a < (uint64_t)address + length; a++) {
        uint8_t byte = 0xFF;
        if (a >= DEVICE_FLASH_BASE && a - DEVICE_FLASH_BASE < d->flash_size)
            byte = d->flash[a - DEVICE_FLASH_BASE];
        crc = crc16_update(crc, byte);
    }
    return crc;
}

static bool frame_crc_ok(const uint8_t *frame, int32_t length)
{
    uint16_t crc = device_crc16(frame, length - 2);
    return frame[length - 2] == (uint8_t)crc && frame[length - 1] == (uint8_t)(crc >> 8);
}

static void append_crc(uint8_t *frame, int32_t length_before_crc)
{
    uint16_t crc = device_crc16(frame, length_before_crc);
    frame[length_before_crc] = (uint8_t)crc;
    frame[length_before_crc + 1] = (uint8_t)(crc >> 8);
}

void device_default_faults(device_faults *faults)
{
    memset(faults, 0, sizeof *faults);
    faults->late_ms = 5500;
    faults->stuck_offset = -1;
    faults->unit_id_address = DEVICE_UNIT_ID_ADDRESS;
}

static uint32_t mix32(uint32_t x)
{
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
    x ^= x >> 16;
    return x;
}

void device_unit_id(uint32_t seed, uint32_t unit, uint8_t out[DEVICE_UNIT_ID_LENGTH])
{
    // The last word is a one-to-one function of the unit's number, so no two units share an ID.
    const uint32_t words[3] = {mix32(seed ^ 0x51ED270Bu) ^ mix32(unit), mix32(seed + 0x2545F491u + unit),
                               mix32(seed) ^ (unit * 0x9E3779B1u)};
    for (int w = 0; w < 3; w++)
        for (int b = 0; b < 4; b++)
            out[w * 4 + b] = (uint8_t)(words[w] >> (8 * b));
}

static bool in_flash(const device_model *d, uint32_t address, uint32_t length)
{
    return address >= DEVICE_FLASH_BASE && (uint64_t)(address - DEVICE_FLASH_BASE) + length <= d->flash_size;
}

static bool unit_listed(const uint32_t *units, int32_t count, uint32_t unit)
{
    for (int32_t i = 0; i < count && i < DEVICE_MAX_FAILING_UNITS; i++) {
        if (units[i] == unit)
            return true;
    }
    return false;
}

// Whether the rates pick the unit, and at which of its blocks (from 1 to `most`; 0: not
// picked): a function of the seed and the unit's number alone, so that a line plays the same
// mishaps on the same units however the tool's timing went.
static uint32_t pick_unit(uint32_t seed, uint32_t unit, uint32_t salt, double rate, uint32_t most)
{
    uint32_t h = mix32(mix32(seed ^ salt) + unit);
    if (rate <= 0.0 || (double)(h >> 8) / 16777216.0 >= rate)
        return 0;
    return 1 + mix32(h) % (most > 0 ? most : 1);
}

// A unit comes with blank flash, or with what it was given, and its own ID.
static void fill_unit(device_model *d)
{
    d->unit_pull_at = pick_unit(d->faults.seed, d->unit, 0x70756C6Cu, d->faults.pull_rate, d->faults.pull_at_blocks);
    d->unit_deaf_at = pick_unit(d->faults.seed, d->unit, 0x64656166u, d->faults.deaf_rate, d->faults.deaf_after_blocks);
    memset(d->flash, 0xFF, sizeof d->flash);
    if (d->faults.flash_contents != nullptr && !unit_listed(d->faults.blank_units, d->faults.blank_count, d->unit)) {
        uint32_t n = d->faults.flash_contents_length < d->flash_size ? d->faults.flash_contents_length : d->flash_size;
        memcpy(d->flash, d->faults.flash_contents, n);
    }
    device_unit_id(d->faults.seed, d->unit, d->unit_id);
    if (d->faults.rework_serial_length > 0 && unit_listed(d->faults.rework_units, d->faults.rework_count, d->unit) &&
        in_flash(d, d->faults.serial_address, d->faults.rework_serial_length))
        memcpy(d->flash + (d->faults.serial_address - DEVICE_FLASH_BASE), d->faults.rework_serial,
               d->faults.rework_serial_length);
}

static bool unit_is_failing(const device_model *d, uint32_t unit)
{
    return unit_listed(d->faults.failing_units, d->faults.failing_count, unit);
}

// Named failing units alone have the stuck byte; otherwise every unit has it as given.
static void set_unit_faults(device_model *d)
{
    int32_t given = d->stuck_offset_given;
    if (d->faults.failing_count <= 0)
        d->faults.stuck_offset = given;
    else
        d->faults.stuck_offset = unit_is_failing(d, d->unit) ? (given >= 0 ? given : 0) : -1;
}

void device_init(device_model *d, const device_faults *faults, uint64_t now_us)
{
    memset(d, 0, sizeof *d);
    if (faults)
        d->faults = *faults;
    else
        device_default_faults(&d->faults);
    d->flash_size = d->faults.flash_size > 0 && d->faults.flash_size < (uint32_t)DEVICE_FLASH_SIZE
                        ? d->faults.flash_size
                        : (uint32_t)DEVICE_FLASH_SIZE;
    d->start_us = now_us;
    d->last_rx_us = now_us;
    // Spread the seed so that seed 0 and neighbouring seeds give unrelated, non-zero states.
    uint32_t x = (d->faults.seed ^ 0x9E3779B9u) * 0x85EBCA6Bu;
    x ^= x >> 16;
    d->random_state = x != 0 ? x : 0x2545F491u;
    d->next_noise_us = d->faults.noise_period_us > 0 ? now_us + d->faults.noise_period_us : UINT64_MAX;
    d->stuck_offset_given = d->faults.stuck_offset;
    d->unit = 1;
    fill_unit(d);
    d->unit_present = true;
    d->unit_in_us = now_us;
    d->leave_us = UINT64_MAX;
    d->next_unit_us = UINT64_MAX;
    d->damaged_offset = -1;
    d->blocks_at_query = UINT32_MAX;
    set_unit_faults(d);
}

const char *device_outcome_name(uint8_t outcome)
{
    switch (outcome) {
    case UNIT_VERIFIED:
        return "verified";
    case UNIT_FAILED:
        return "failed";
    case UNIT_INTERRUPTED:
        return "interrupted";
    default:
        return "untouched";
    }
}

static uint8_t unit_outcome(const device_model *d)
{
    // Queries read the flash and a reset alone restarts what it holds: only blocks change a unit.
    bool programmed = d->stats.blocks != d->unit_first_block;
    if (d->unit_failed || (d->reset_heard && d->damaged_offset >= 0))
        return UNIT_FAILED;
    if (d->reset_heard && programmed)
        return UNIT_VERIFIED;
    if (programmed)
        return UNIT_INTERRUPTED;
    return UNIT_UNTOUCHED;
}

static void describe_unit(const device_model *d, uint64_t out_us, device_unit *u)
{
    memset(u, 0, sizeof *u);
    u->number = d->unit;
    u->outcome = unit_outcome(d);
    u->crc_address = DEVICE_FLASH_BASE;
    u->crc_length = d->stats.highest_written;
    if (d->queried) {
        u->crc_address = d->query_address;
        u->crc_length = d->query_length;
    }
    u->crc = device_flash_crc(d, u->crc_address, u->crc_length);
    u->blocks = d->stats.blocks - d->unit_first_block;
    u->in_us = d->unit_in_us;
    u->out_us = out_us;
    memcpy(u->id, d->unit_id, sizeof u->id);
    if (d->faults.serial_length > 0 && in_flash(d, d->faults.serial_address, d->faults.serial_length))
        memcpy(u->serial, d->flash + (d->faults.serial_address - DEVICE_FLASH_BASE), d->faults.serial_length);
}

bool device_current_unit(const device_model *d, device_unit *out)
{
    if (!d->unit_present)
        return false;
    describe_unit(d, 0, out);
    return true;
}

// The unit leaves with its flash, which stays readable (report, dump) until the next one is in.
static void take_unit_out(device_model *d, uint64_t at_us)
{
    device_unit u;
    describe_unit(d, at_us, &u);
    if (d->units_ended < DEVICE_MAX_UNITS)
        d->ended[d->units_ended] = u;
    d->units_ended++;
    d->ended_by_outcome[u.outcome]++;
    d->unit_present = false;
    d->leave_us = UINT64_MAX;
    if (d->faults.units > 0 && d->units_ended >= d->faults.units)
        d->line_ended = true;
    else
        d->next_unit_us = at_us + (uint64_t)d->faults.swap_ms * 1000u;
}

static void put_unit_in(device_model *d, uint64_t at_us)
{
    d->unit++;
    d->unit_present = true;
    d->reset_heard = false;
    d->verify_lost = false;
    d->unit_failed = false;
    d->bounced = false;
    d->deaf_until_us = 0;
    if (d->faults.deaf_rate > 0.0)
        d->deaf_spell_heard = false;
    d->blocks_at_query = UINT32_MAX;
    d->unit_in_us = at_us;
    d->leave_us = UINT64_MAX;
    d->next_unit_us = UINT64_MAX;
    d->damaged_offset = -1;
    d->unit_first_block = d->stats.blocks;
    d->unit_first_query = d->stats.queries;
    d->queried = false;
    d->query_address = 0;
    d->query_length = 0;
    d->stats.highest_written = 0;
    d->rx_length = 0;
    memset(d->written, 0, sizeof d->written);
    fill_unit(d);
    set_unit_faults(d);
}

void device_advance(device_model *d, uint64_t now_us)
{
    if (!d->faults.unit_line)
        return;
    if (d->unit_present && d->leave_us <= now_us)
        take_unit_out(d, d->leave_us);
    if (!d->unit_present && !d->line_ended && d->next_unit_us <= now_us)
        put_unit_in(d, d->next_unit_us);
}

uint64_t device_next_change(const device_model *d)
{
    if (!d->faults.unit_line || d->line_ended)
        return UINT64_MAX;
    return d->unit_present ? d->leave_us : d->next_unit_us;
}

// Between its reset and its removal a unit runs its application: the bootloader hears nothing.
static bool unit_deaf(const device_model *d)
{
    return !d->unit_present || (d->faults.unit_line && d->reset_heard);
}

// A failed unit stays in the fixture while the tool works on it; the operator takes it out
// once the tool has left it alone for the swap time.
static void keep_failed_unit(device_model *d, uint64_t from_us)
{
    if (d->faults.unit_line && d->unit_failed)
        d->leave_us = from_us + (uint64_t)d->faults.swap_ms * 1000u;
}

uint64_t device_adapter_release_us(const device_model *d, uint64_t at_us)
{
    uint64_t tick = d->faults.latency_us;
    if (tick == 0 || at_us <= d->start_us)
        return at_us;
    return d->start_us + (at_us - d->start_us + tick - 1) / tick * tick;
}

static bool queue_reply(device_model *d, const device_reply *r)
{
    if (d->pending_count >= DEVICE_MAX_PENDING) {
        d->stats.replies_overflowed++;
        return false;
    }
    d->pending[d->pending_count++] = *r;
    return true;
}

// The adapter hands back what the tool sends, byte for byte, whatever the device makes of it;
// the first reply waits `hold_us` before it goes out (and all behind it with it).
static void queue_echo_run(device_model *d, const uint8_t *bytes, int32_t count, uint64_t now_us, uint32_t hold_us)
{
    while (count > 0) {
        device_reply r;
        memset(&r, 0, sizeof r);
        r.ready_us = now_us;
        r.answers = 0;
        r.hold_us = hold_us;
        r.length = count < DEVICE_MAX_REPLY ? count : DEVICE_MAX_REPLY;
        memcpy(r.bytes, bytes, (size_t)r.length);
        queue_reply(d, &r);
        bytes += r.length;
        count -= r.length;
        hold_us = 0;
    }
}

// With --echo-hold-ms the adapter stalls once inside each request, before the echo of its byte
// DEVICE_ECHO_HOLD_AT (counted from 0): the bytes so far come back, the rest after the hold.
static void queue_echo(device_model *d, const uint8_t *bytes, int32_t count, uint64_t now_us)
{
    if (d->echo_run > 0 && now_us > d->last_echo_us + DEVICE_ECHO_RUN_GAP_US)
        d->echo_run = 0;
    d->last_echo_us = now_us;
    int32_t held_at = DEVICE_ECHO_HOLD_AT - d->echo_run; // in these bytes; past them, or gone by
    d->echo_run = held_at < count ? DEVICE_ECHO_HOLD_AT + 1 : d->echo_run + count;
    if (d->faults.echo_hold_us == 0 || held_at < 0 || held_at >= count) {
        queue_echo_run(d, bytes, count, now_us, 0);
        return;
    }
    queue_echo_run(d, bytes, held_at, now_us, 0);
    queue_echo_run(d, bytes + held_at, count - held_at, now_us, d->faults.echo_hold_us);
}

// Applies the reply faults to a well-formed answer and queues what is left of it.
static void send_answer(device_model *d, const uint8_t *frame, int32_t length, uint8_t mei,
                        uint64_t ready_us, bool answers_probe)
{
    if (chance(d, d->faults.drop_rate)) {
        d->stats.replies_dropped++;
        return;
    }
    device_reply r;
    memset(&r, 0, sizeof r);
    r.ready_us = ready_us;
    r.answers = mei;
    if (mei == DEVICE_MEI_BLOCK && chance(d, d->faults.late_rate)) {
        r.ready_us += (uint64_t)d->faults.late_ms * 1000u;
        d->stats.replies_late++;
    }
    int32_t noise = 0;
    if (chance(d, d->faults.noise_rate))
        noise = 1 + (int32_t)random_below(d, DEVICE_MAX_NOISE);
    memcpy(r.bytes + noise, frame, (size_t)length);
    r.length = noise + length;
    if (chance(d, d->faults.corrupt_rate)) {
        // One flipped bit is always caught by the CRC, so the tool never takes it for good.
        int32_t at = noise + (int32_t)random_below(d, (uint32_t)length);
        r.bytes[at] ^= (uint8_t)(1u << random_below(d, 8));
        d->stats.replies_corrupted++;
    }
    if (noise > 0) {
        for (int32_t i = 0; i < noise; i++)
            r.bytes[i] = (uint8_t)next_random(d);
        // Noise that happens to make the whole burst a valid frame would hide the fault.
        while (frame_crc_ok(r.bytes, r.length))
            r.bytes[0]++;
        d->stats.replies_noisy++;
    }
    int32_t zeros = d->faults.zeros_after < DEVICE_MAX_ZEROS ? d->faults.zeros_after : DEVICE_MAX_ZEROS;
    for (int32_t i = 0; i < zeros; i++)
        r.bytes[r.length++] = 0x00;
    if (d->faults.stray_before_us > 0 && (!answers_probe || d->faults.stray_before_probe)) {
        // The line twitches as the device's transmitter switches on, that long before it talks
        // (an answer that would be ready sooner waits for it). Before a probe's answer only when
        // asked: the tool reads that after a 100 ms pause, together with the stray byte.
        uint64_t early = d->faults.stray_before_us;
        device_reply stray;
        memset(&stray, 0, sizeof stray);
        stray.ready_us = r.ready_us > d->last_rx_us + early ? r.ready_us - early : d->last_rx_us;
        r.ready_us = stray.ready_us + early;
        stray.answers = DEVICE_LINE_NOISE;
        stray.length = 1;
        stray.bytes[0] = (uint8_t)next_random(d);
        if (queue_reply(d, &stray))
            d->stats.line_noise_bytes++;
    }
    queue_reply(d, &r);
}

// A real bootloader takes a little more or less time for each request: `nominal_us` give or
// take the timing jitter.
static uint64_t busy_us(device_model *d, uint32_t nominal_us)
{
    double jitter = d->faults.timing_jitter;
    if (jitter <= 0.0 || nominal_us == 0)
        return nominal_us;
    uint32_t spread = (uint32_t)((double)nominal_us * jitter);
    return (uint64_t)nominal_us - spread + random_below(d, 2 * spread + 1);
}

// The query's own header, address and length, then the CRC high byte first.
static void send_crc_answer(device_model *d, const uint8_t *frame, uint16_t crc, uint64_t ready_us, bool probe)
{
    uint8_t reply[DEVICE_QUERY_REPLY_LENGTH];
    memcpy(reply, frame, 11);
    reply[11] = (uint8_t)(crc >> 8);
    reply[12] = (uint8_t)crc;
    append_crc(reply, 13);
    send_answer(d, reply, DEVICE_QUERY_REPLY_LENGTH, DEVICE_MEI_QUERY, ready_us, probe);
}

static bool in_unit_id(const device_model *d, uint32_t address, uint32_t length)
{
    uint32_t base = d->faults.unit_id_address;
    return !d->faults.no_unit_id && length > 0 && address >= base &&
           (uint64_t)(address - base) + length <= DEVICE_UNIT_ID_LENGTH;
}

// A query inside the unit's ID reads it, and is no verify: it leaves the unit's flash range alone.
static void answer_unit_id_query(device_model *d, const uint8_t *frame, uint64_t now_us)
{
    uint32_t address = read_be32(frame + 3);
    uint32_t length = read_be32(frame + 7);
    d->stats.queries++;
    uint16_t crc = device_crc16(d->unit_id + (address - d->faults.unit_id_address), (int32_t)length);
    send_crc_answer(d, frame, crc, now_us + busy_us(d, d->faults.answer_us), false);
}

static void answer_query(device_model *d, const uint8_t *frame, uint64_t now_us)
{
    uint32_t address = read_be32(frame + 3);
    uint32_t length = read_be32(frame + 7);
    if (in_unit_id(d, address, length)) {
        answer_unit_id_query(d, frame, now_us);
        return;
    }
    if (!in_flash(d, address, length)) {
        d->stats.bad_frames++;
        return;
    }
    if (length == DEVICE_PROBE_LENGTH) {
        d->stats.probes++;
        if (d->stats.probes <= d->faults.plug_in_after_probes)
            return;
    } else {
        if (d->stats.probes < d->faults.plug_in_after_probes)
            return;
        d->stats.queries++;
        d->queried = true;
        d->query_address = address;
        d->query_length = length;
    }
    uint64_t ready_us = now_us + busy_us(d, d->faults.answer_us);
    // A unit's first verify answer lost on the line (the unit goes on as if it was heard).
    bool verify_lost = d->faults.unit_line && d->unit == d->faults.verify_lost_unit && !d->verify_lost &&
                       length != DEVICE_PROBE_LENGTH && address == DEVICE_FLASH_BASE &&
                       length >= d->stats.highest_written && d->stats.blocks != d->blocks_at_query;
    d->verify_lost = d->verify_lost || verify_lost;
    if (!verify_lost)
        send_crc_answer(d, frame, device_flash_crc(d, address, length), ready_us, length == DEVICE_PROBE_LENGTH);
    if (d->faults.unit_line && d->faults.out_after_queries > 0 && length != DEVICE_PROBE_LENGTH &&
        d->stats.queries - d->unit_first_query >= d->faults.out_after_queries && d->leave_us == UINT64_MAX)
        d->leave_us = ready_us;
    if (length == DEVICE_PROBE_LENGTH)
        return;
    uint64_t damaged = DEVICE_FLASH_BASE + (uint64_t)d->damaged_offset;
    // Only a verify (blocks came since the last query, and it covers every byte written) is the
    // tool working on the unit: the same question asked again while it waits for the unit to be
    // taken out does not keep it in, and a bench's check of the blocks before the one whose
    // answer was lost is no verify (the update goes on).
    if (address != DEVICE_FLASH_BASE || length < d->stats.highest_written)
        return;
    d->unit_failed = d->damaged_offset >= 0 && damaged >= address && damaged < (uint64_t)address + length;
    bool verify = d->stats.blocks != d->blocks_at_query;
    d->blocks_at_query = d->stats.blocks;
    if (!verify)
        return;
    d->leave_us = UINT64_MAX;
    keep_failed_unit(d, ready_us);
    if (d->unit_failed && d->faults.failed_bounce_us > 0 && !d->bounced) {
        d->bounced = true;
        d->deaf_until_us = ready_us + d->faults.failed_bounce_us;
    }
    if (d->faults.stuck_once)
        d->faults.stuck_offset = -1;
}

static void program_block(device_model *d, const uint8_t *frame, int32_t n, uint64_t now_us)
{
    if (d->stats.probes < d->faults.plug_in_after_probes)
        return;
    if (d->faults.unit_line && d->unit == d->faults.stuck_unit &&
        d->stats.blocks - d->unit_first_block >= d->faults.stuck_at_blocks) {
        d->leave_us = now_us + (uint64_t)d->faults.swap_ms * 1000u;
        return;
    }
    uint32_t address = read_be32(frame + 3);
    if (!in_flash(d, address, (uint32_t)n)) {
        d->stats.bad_frames++;
        return;
    }
    uint32_t offset = address - DEVICE_FLASH_BASE;
    uint32_t last_page = (offset + (uint32_t)n - 1) / DEVICE_PAGE_SIZE;
    bool rewrite = false;
    // A page written before means the tool sent this block again (its acknowledgement was lost).
    for (uint32_t page = offset / DEVICE_PAGE_SIZE; page <= last_page; page++) {
        if (d->written[page])
            rewrite = true;
        d->written[page] = 1;
    }
    for (int32_t i = 0; i < n; i++) {
        int32_t at = (int32_t)offset + i;
        bool takes = at != d->faults.stuck_offset && !(d->faults.dead_flash && d->faults.stuck_offset >= 0);
        if (takes)
            d->flash[at] = frame[9 + i];
        if (!takes && d->flash[at] != frame[9 + i]) {
            if (d->damaged_offset < 0 || at == d->faults.stuck_offset)
                d->damaged_offset = at;
        } else if (at == d->damaged_offset) {
            d->damaged_offset = -1;
        }
    }
    d->reset_heard = false;
    keep_failed_unit(d, now_us);
    d->stats.blocks++;
    if (rewrite)
        d->stats.rewrites++;
    if (offset + (uint32_t)n > d->stats.highest_written)
        d->stats.highest_written = offset + (uint32_t)n;

    // The operator pulls the unit as it takes this block: its acknowledgement never goes out.
    uint32_t own_blocks = d->stats.blocks - d->unit_first_block;
    if (d->faults.unit_line && ((d->unit == d->faults.pull_unit && own_blocks == d->faults.pull_at_blocks) ||
                                (d->unit_pull_at > 0 && own_blocks == d->unit_pull_at))) {
        take_unit_out(d, now_us);
        if (!d->line_ended)
            d->next_unit_us = now_us + (uint64_t)d->faults.pull_next_ms * 1000u;
        return;
    }
    uint8_t reply[DEVICE_BLOCK_REPLY_LENGTH];
    memcpy(reply, frame, 9);
    append_crc(reply, 9);
    send_answer(d, reply, DEVICE_BLOCK_REPLY_LENGTH, DEVICE_MEI_BLOCK,
                now_us + busy_us(d, d->faults.program_us_per_block), false);
}

static void answer_reset(device_model *d, const uint8_t *frame, uint64_t now_us)
{
    if (d->stats.probes < d->faults.plug_in_after_probes)
        return;
    d->stats.resets++;
    uint8_t reply[DEVICE_RESET_REPLY_LENGTH];
    memcpy(reply, frame, 3);
    append_crc(reply, 3);
    uint64_t ready_us = now_us + busy_us(d, d->faults.answer_us);
    bool ack_lost = d->faults.unit_line && d->unit == d->faults.reset_ack_lost_unit;
    if (!d->faults.no_reset_ack && !ack_lost)
        send_answer(d, reply, DEVICE_RESET_REPLY_LENGTH, DEVICE_MEI_RESET, ready_us, false);
    d->reset_heard = true;
    // Its acknowledgement is the last the line hears of it; the swap runs from there.
    if (d->faults.unit_line)
        d->leave_us = ready_us;
}

static void drop_rx(device_model *d, int32_t count)
{
    memmove(d->rx, d->rx + count, (size_t)(d->rx_length - count));
    d->rx_length -= count;
}

// Length of the request starting at rx[0]: 0 while more bytes are needed to tell, -1 when the
// bytes cannot start a request (skip one as noise), -2 when the layout is impossible (bad frame).
static int32_t request_length(const device_model *d)
{
    if (d->rx_length >= 2 && d->rx[1] != DEVICE_FUNCTION)
        return -1;
    if (d->rx_length < 3)
        return 0;
    switch (d->rx[2]) {
    case DEVICE_MEI_QUERY:
        return DEVICE_QUERY_LENGTH;
    case DEVICE_MEI_RESET:
        return DEVICE_RESET_LENGTH;
    case DEVICE_MEI_BLOCK: {
        if (d->rx_length < 9)
            return 0;
        int32_t n = (d->rx[7] << 8) | d->rx[8];
        if (n == 0 || n > DEVICE_MAX_BLOCK)
            return -2;
        return DEVICE_BLOCK_OVERHEAD + n;
    }
    default:
        return -1;
    }
}

// Takes every complete request off the front of rx, resynchronising past anything else.
static void parse_requests(device_model *d, uint64_t now_us)
{
    while (d->rx_length > 0) {
        int32_t length = request_length(d);
        if (length == 0 || (length > 0 && d->rx_length < length))
            return;
        if (length == -1) {
            d->stats.noise_bytes++;
            drop_rx(d, 1);
            continue;
        }
        if (length == -2 || !frame_crc_ok(d->rx, length)) {
            d->stats.bad_frames++;
            drop_rx(d, 1);
            continue;
        }
        if (d->rx[0] != DEVICE_UNIT_ADDRESS)
            d->stats.bad_frames++;
        else if (d->rx[2] == DEVICE_MEI_QUERY)
            answer_query(d, d->rx, now_us);
        else if (d->rx[2] == DEVICE_MEI_BLOCK)
            program_block(d, d->rx, length - DEVICE_BLOCK_OVERHEAD, now_us);
        else
            answer_reset(d, d->rx, now_us);
        drop_rx(d, length);
    }
}

void device_receive(device_model *d, const uint8_t *bytes, int32_t count, uint64_t now_us)
{
    if (count <= 0)
        return;
    if (d->faults.echo)
        queue_echo(d, bytes, count, now_us);
    device_advance(d, now_us);
    if (d->faults.absent || unit_deaf(d) || now_us < d->deaf_until_us)
        return;
    if (now_us < d->start_us + (uint64_t)d->faults.plug_in_delay_ms * 1000u)
        return;
    if (d->unit_deaf_at > 0 && d->stats.blocks - d->unit_first_block >= d->unit_deaf_at && !d->deaf_spell_heard) {
        d->deaf_spell_heard = true;
        d->deaf_until_us = now_us + d->faults.deaf_for_us;
        return;
    }
    if (d->faults.deaf_rate <= 0.0 && d->faults.deaf_after_blocks > 0 &&
        d->stats.blocks >= d->faults.deaf_after_blocks) {
        if (d->faults.deaf_for_us == 0)
            return;
        // A unit that stays in but goes silent for a while, once: from the first request after.
        if (!d->deaf_spell_heard) {
            d->deaf_spell_heard = true;
            d->deaf_until_us = now_us + d->faults.deaf_for_us;
            return;
        }
    }
    // The tool writes a request in one go, so a long silence inside one means it was never
    // a request (or its tail was lost): start afresh rather than wait for bytes that won't come.
    if (d->rx_length > 0 && now_us > d->last_rx_us + DEVICE_IDLE_RESET_US) {
        d->stats.noise_bytes += (uint32_t)d->rx_length;
        d->rx_length = 0;
    }
    d->last_rx_us = now_us;
    for (int32_t i = 0; i < count; i++) {
        if (d->rx_length == DEVICE_RX_CAPACITY) {
            d->stats.noise_bytes++;
            drop_rx(d, 1);
        }
        d->rx[d->rx_length++] = bytes[i];
        parse_requests(d, now_us);
        if (unit_deaf(d)) {
            d->rx_length = 0;
            return;
        }
    }
}

bool device_take_reply(device_model *d, uint64_t now_us, device_reply *out)
{
    int32_t best = -1;
    for (int32_t i = 0; i < d->pending_count; i++) {
        if (d->pending[i].ready_us <= now_us && (best < 0 || d->pending[i].ready_us < d->pending[best].ready_us))
            best = i;
    }
    if (d->faults.noise_period_us > 0 && d->next_noise_us <= now_us && (best < 0 || d->next_noise_us < d->pending[best].ready_us)) {
        memset(out, 0, sizeof *out);
        out->ready_us = d->next_noise_us;
        out->answers = DEVICE_LINE_NOISE;
        out->length = 1;
        out->bytes[0] = (uint8_t)next_random(d);
        // Within 10 % of the period either way: a source locked to one exact period would lock
        // the tool's polls to itself and hit the same spot of every exchange for ever. noise_exact
        // asks for just that, as a noise source on its own clock does.
        uint32_t period = d->faults.noise_period_us;
        if (d->faults.noise_exact)
            d->next_noise_us += period;
        else
            d->next_noise_us += period - period / 10 + random_below(d, period / 5 + 1);
        d->stats.line_noise_bytes++;
        return true;
    }
    if (best < 0)
        return false;
    *out = d->pending[best];
    for (int32_t i = best; i + 1 < d->pending_count; i++)
        d->pending[i] = d->pending[i + 1];
    d->pending_count--;
    if (out->answers != 0 && out->answers != DEVICE_LINE_NOISE)
        d->stats.replies_sent++;
    return true;
}

uint64_t device_next_ready(const device_model *d)
{
    uint64_t next = d->next_noise_us;
    for (int32_t i = 0; i < d->pending_count; i++) {
        if (d->pending[i].ready_us < next)
            next = d->pending[i].ready_us;
    }
    return next;
}

uint64_t device_chunk_pause_us(const device_model *d, const device_reply *r, int32_t k)
{
    if (r->answers == 0 || r->answers == DEVICE_LINE_NOISE || d->faults.chunk_bytes <= 0 || k < 1)
        return 0;
    return (uint64_t)((k - 1) / d->faults.chunk_bytes) * d->faults.chunk_gap_us;
}
