/*
 * Moves bytes between the pseudo-terminal master and the device model through two timed rings.
 * pty_line_read_tool stamps each byte the tool writes with the moment its last bit would arrive.
 * pty_line_run_device feeds those bytes and the device's due replies to the model in time order,
 * and send_reply schedules each reply byte behind the one before it. pty_line_write_tool releases
 * a reply byte only once its stamp has passed. pty_line_next_event gives the caller the earliest
 * pending stamp or device deadline, so it can sleep until then; device times are microseconds,
 * line times nanoseconds.
 */
#include "pty_line.h"

#include <string.h>
#include <unistd.h>

enum { IO_CHUNK = 4096 };

// When the ring is full the oldest byte is dropped to make room, so the newest always gets in and
// overflows counts the loss.
static void ring_push(pty_line *line, byte_ring *r, uint64_t at_ns, uint8_t value)
{
    if (r->count == RING_CAPACITY) {
        r->head = (r->head + 1) % RING_CAPACITY;
        r->count--;
        line->overflows++;
    }
    timed_byte *b = &r->bytes[(r->head + r->count) % RING_CAPACITY];
    b->at_ns = at_ns;
    b->value = value;
    r->count++;
}

static const timed_byte *ring_front(const byte_ring *r)
{
    return r->count > 0 ? &r->bytes[r->head] : nullptr;
}

static void ring_pop(byte_ring *r)
{
    r->head = (r->head + 1) % RING_CAPACITY;
    r->count--;
}

void pty_line_init(pty_line *line, uint32_t baud)
{
    memset(line, 0, sizeof *line);
    // Baud must not be zero. Example: at 115200 baud, 11000000000 / 115200 gives 95486 ns per
    // byte.
    line->byte_ns = 11u * 1000000000ull / baud;
}

static bool is_good_reset_ack(const device_reply *r)
{
    // A reply counts only if it answers a reset, is long enough and starts with the unit address.
    // Its CRC over all but the last two bytes must also match those two bytes, low byte first.
    if (r->answers != DEVICE_MEI_RESET || r->length < DEVICE_RESET_REPLY_LENGTH || r->bytes[0] != DEVICE_UNIT_ADDRESS)
        return false;
    uint16_t crc = device_crc16(r->bytes, DEVICE_RESET_REPLY_LENGTH - 2);
    return r->bytes[3] == (uint8_t)crc && r->bytes[4] == (uint8_t)(crc >> 8);
}

// Replies go out back to back at line speed; nobody listening means they are lost.
static void send_reply(pty_line *line, const device_model *d, const port *p, const device_reply *r)
{
    if (p->master < 0 || !p->tool_open)
        return;
    uint64_t ready_ns = r->ready_us * 1000u;
    // An echo is the tool's own signal seen on the shared wire: it ends as the sent bytes end.
    uint64_t echo_ns = (uint64_t)r->length * line->byte_ns;
    // For an echo (answers 0) the ready time is moved back by the whole echo's duration, clamped
    // at zero, so the echoed bytes line up with the tool's own.
    if (r->answers == 0)
        ready_ns = ready_ns > echo_ns ? ready_ns - echo_ns : 0;
    // Sending starts no earlier than the transmitter is free, then waits hold_us more; byte k ends
    // k byte times after start plus any pause the model adds up to it.
    uint64_t start = (ready_ns > line->to_tool_free_ns ? ready_ns : line->to_tool_free_ns) + r->hold_us * 1000ull;
    uint64_t end = start;
    uint64_t handed_over = start;
    for (int32_t k = 1; k <= r->length; k++) {
        end = start + (uint64_t)k * line->byte_ns + device_chunk_pause_us(d, r, k) * 1000u;
        handed_over = end;
        if (d->faults.latency_us > 0) {
            // With adapter latency a byte is handed over no sooner than the model releases it,
            // with its end rounded up to a whole microsecond first.
            uint64_t release_ns = device_adapter_release_us(d, (end + 999u) / 1000u) * 1000u;
            handed_over = release_ns > end ? release_ns : end;
        }
        ring_push(line, &line->to_tool, handed_over, r->bytes[k - 1]);
    }
    // The transmitter is busy until the last byte's end, not its hand-over, so latency does not
    // push later replies back.
    line->to_tool_free_ns = end;
    if (is_good_reset_ack(r))
        line->reset_ack_end_ns = handed_over;
}

void pty_line_run_device(pty_line *line, device_model *d, const port *p, uint64_t now_ns)
{
    // Each round handles the earlier of the front input byte and the next reply, a reply winning a
    // tie, until neither is due by now_ns.
    for (;;) {
        const timed_byte *b = ring_front(&line->to_device);
        uint64_t byte_at = b ? b->at_ns : UINT64_MAX;
        uint64_t ready = device_next_ready(d);
        uint64_t reply_at = ready == UINT64_MAX ? UINT64_MAX : ready * 1000u;
        device_reply r;
        if (reply_at <= byte_at && reply_at <= now_ns && device_take_reply(d, ready, &r)) {
            send_reply(line, d, p, &r);
        } else if (byte_at <= now_ns) {
            uint8_t value = b->value;
            ring_pop(&line->to_device);
            // The byte reaches the model at its own arrival time in microseconds, not at now_ns.
            device_receive(d, &value, 1, byte_at / 1000u);
        } else {
            break;
        }
    }
    // The model is brought up to now_ns even when nothing arrived, so its timers still run.
    device_advance(d, now_ns / 1000u);
}

bool pty_line_read_tool(pty_line *line, const port *p, uint64_t now_ns)
{
    uint8_t buf[IO_CHUNK];
    bool got = false;
    if (p->master < 0)
        return false;
    for (;;) {
        ssize_t n = read(p->master, buf, sizeof buf);
        if (n <= 0)
            return got; // EAGAIN: nothing more; EIO: nobody on the slave side
        got = true;
        for (ssize_t i = 0; i < n; i++) {
            // Bytes from one read queue behind each other, each one byte time after the later of
            // now_ns and the previous arrival. Example: three bytes at now 0 with byte_ns 95486
            // arrive at 95486, 190972 and 286458.
            uint64_t from = now_ns > line->to_device_last_ns ? now_ns : line->to_device_last_ns;
            line->to_device_last_ns = from + line->byte_ns;
            ring_push(line, &line->to_device, line->to_device_last_ns, buf[i]);
        }
    }
}

void pty_line_write_tool(pty_line *line, const port *p, uint64_t now_ns)
{
    uint8_t buf[IO_CHUNK];
    if (p->master < 0)
        return;
    for (;;) {
        int32_t n = 0;
        const byte_ring *r = &line->to_tool;
        // Collects the front bytes whose time has passed, up to IO_CHUNK. The first byte still in
        // flight stops the scan, so order is kept.
        for (int32_t i = 0; i < r->count && n < IO_CHUNK; i++) {
            const timed_byte *b = &r->bytes[(r->head + i) % RING_CAPACITY];
            if (b->at_ns > now_ns)
                break;
            buf[n++] = b->value;
        }
        if (n == 0)
            return;
        // With nobody holding the slave open the bytes count as written and are dropped.
        ssize_t w = p->tool_open ? write(p->master, buf, (size_t)n) : n;
        if (w <= 0)
            return; // the slave's input is full: try again on the next round
        // Only the bytes the write accepted leave the ring; after a short write the rest stay at
        // the front for the next pass.
        for (ssize_t i = 0; i < w; i++)
            ring_pop(&line->to_tool);
    }
}

void pty_line_tool_gone(pty_line *line)
{
    // Setting count to zero empties the ring without moving head; reset_ack_end_ns and
    // to_device_last_ns are kept.
    line->to_tool.count = 0;
    line->to_tool_free_ns = 0;
}

void pty_line_clear(pty_line *line)
{
    line->to_tool.count = 0;
    line->to_device.count = 0;
    line->to_tool_free_ns = 0;
}

uint64_t pty_line_next_event(const pty_line *line, const device_model *d, uint64_t limit_ns)
{
    uint64_t next = limit_ns;
    const timed_byte *in = ring_front(&line->to_device);
    if (in && in->at_ns < next)
        next = in->at_ns;
    const timed_byte *out = ring_front(&line->to_tool);
    if (out && out->at_ns < next)
        next = out->at_ns;
    uint64_t ready = device_next_ready(d);
    // UINT64_MAX from the model means nothing pending and is checked before scaling to
    // nanoseconds, so the multiply cannot overflow.
    if (ready != UINT64_MAX && ready * 1000u < next)
        next = ready * 1000u;
    uint64_t change = device_next_change(d);
    if (change != UINT64_MAX && change * 1000u < next)
        next = change * 1000u;
    return next;
}
