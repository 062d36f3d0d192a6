// The engine's port functions on Win32. A port reads by the window tool's rule, one ReadFile
// under the time-outs configure_port set, unless read_port_by_frame_end asked for the frame rule.
#include <windows.h>

#include "platform.h"
#include "read_end.h"
#include "serial_port.h"

enum { FRAME_READ_PORTS_CAPACITY = 16 };

// The ports that read by the frame rule, and what that rule needs of each.
struct frame_read_port {
    HANDLE handle;
    DWORD wait_set_ms; // the time-out the port holds now (0: the ones configure_port set)
    sent_frame sent;
    bool used;
};

static frame_read_port frame_read_ports[FRAME_READ_PORTS_CAPACITY];

static frame_read_port *frame_read_port_of(HANDLE handle)
{
    for (int i = 0; i < FRAME_READ_PORTS_CAPACITY; i++)
        if (frame_read_ports[i].used && frame_read_ports[i].handle == handle)
            return &frame_read_ports[i];
    return NULL;
}

bool read_port_by_frame_end(HANDLE handle)
{
    frame_read_port *p = frame_read_port_of(handle);
    for (int i = 0; p == NULL && i < FRAME_READ_PORTS_CAPACITY; i++)
        if (!frame_read_ports[i].used)
            p = &frame_read_ports[i];
    if (p == NULL)
        return false;
    p->handle = handle;
    p->wait_set_ms = 0;
    p->sent.length = 0;
    p->used = true;
    return true;
}

void forget_port(HANDLE handle)
{
    frame_read_port *p = frame_read_port_of(handle);
    if (p != NULL)
        p->used = false;
}

uint64_t performance_counter_us(void)
{
    static LARGE_INTEGER frequency;
    if (frequency.QuadPart == 0)
        QueryPerformanceFrequency(&frequency);
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    // Whole seconds and the rest apart, so that a fast counter cannot overflow.
    uint64_t ticks = (uint64_t)now.QuadPart, per_second = (uint64_t)frequency.QuadPart;
    return ticks / per_second * 1000000u + ticks % per_second * 1000000u / per_second;
}

// The frame rule's clock: GetTickCount moves in steps of 10 to 16 ms, too coarse for the 1 ms
// and 20 ms waits it would time.
static uint32_t now_ms(void)
{
    return (uint32_t)(performance_counter_us() / 1000u);
}

// One ReadFile that waits at most `wait_ms` for bytes and returns once FRAME_END_SILENCE_MS of
// quiet follows them. (The documented MAXDWORD, MAXDWORD, constant time-outs, "return as soon
// as a byte is there", are not kept by Wine: such a read ran its whole constant.) The time-outs
// are set again only when the wait changes.
static int32_t read_within(frame_read_port *p, uint8_t *buffer, int32_t capacity, DWORD wait_ms)
{
    if (p->wait_set_ms != wait_ms) {
        COMMTIMEOUTS timeouts;
        if (!GetCommTimeouts(p->handle, &timeouts))
            return 0;
        timeouts.ReadIntervalTimeout = FRAME_END_SILENCE_MS;
        timeouts.ReadTotalTimeoutMultiplier = 0;
        timeouts.ReadTotalTimeoutConstant = wait_ms;
        if (!SetCommTimeouts(p->handle, &timeouts))
            return 0;
        p->wait_set_ms = wait_ms;
    }
    DWORD received = 0;
    if (!ReadFile(p->handle, buffer, (DWORD)capacity, &received, NULL))
        return 0;
    return (int32_t)received;
}

int32_t read_port(port_handle handle, uint8_t *buffer, int32_t capacity)
{
    frame_read_port *p = frame_read_port_of((HANDLE)handle);
    if (p == NULL) {
        DWORD received = 0;
        // The success flag is not looked at: a failed read counts as no reply.
        ReadFile((HANDLE)handle, buffer, (DWORD)capacity, &received, NULL);
        return (int32_t)received;
    }
    reply_read r = {READ_END_FRAME, now_ms()};
    int32_t count = 0;
    while (count < capacity) {
        uint32_t wait = reply_wait_ms(&r, &p->sent, buffer, count, now_ms());
        if (wait == 0)
            break;
        // A failed read, or none in the time (a port whose other end is gone reads nothing too),
        // ends the reply with what it holds.
        int32_t got = read_within(p, buffer + count, capacity - count, wait);
        if (got <= 0)
            break;
        count += got;
    }
    return count;
}

int32_t write_port(port_handle handle, const uint8_t *buffer, int32_t count)
{
    frame_read_port *p = frame_read_port_of((HANDLE)handle);
    if (p != NULL)
        keep_sent_frame(&p->sent, buffer, count);
    DWORD written = 0;
    WriteFile((HANDLE)handle, buffer, (DWORD)count, &written, NULL);
    return (int32_t)written;
}

void purge_port(port_handle handle)
{
    PurgeComm((HANDLE)handle, PURGE_TXCLEAR | PURGE_RXCLEAR);
}

void flush_port(port_handle handle)
{
    FlushFileBuffers((HANDLE)handle);
}
