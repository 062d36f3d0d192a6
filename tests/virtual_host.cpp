/*
 * Provides the engine's port, clock, sleep and status functions over a virtual line, all reached
 * through one file-static host pointer, so a test must call attach_virtual_host before the engine
 * runs. Virtual time lives in the line's now_us: tick_count reads it and sleep_ms advances it, so
 * no real time passes. Each write is logged with its time and bytes and kept as the frame rule's
 * last sent frame, which a read by the frame rule then uses to size its wait.
 */
#include "virtual_host.h"

#include "frame_codec.h"
#include "platform.h"

// Every platform function below goes through this pointer; attaching another host replaces it.
static virtual_host *current;

void attach_virtual_host(virtual_host *host, virtual_line *line, uint32_t tick_base)
{
    host->line = line;
    host->tick_base = tick_base;
    host->reads_by_frame = false;
    host->sent.length = 0;
    host->statuses.clear();
    host->writes = 0;
    host->reads = 0;
    host->write_times_us.clear();
    host->written.clear();
    current = host;
}

int32_t read_port(port_handle handle, uint8_t *buffer, int32_t capacity)
{
    // Counted before the handle check, so calls on an invalid handle still show in the count.
    current->reads++;
    if (handle == INVALID_HANDLE_VALUE)
        return 0;
    if (!current->reads_by_frame)
        return line_tool_read(current->line, buffer, capacity, READ_INTERVAL_MS, READ_TOTAL_MS);
    // As the Win32 port reads by the frame rule: reads that end on its millisecond of quiet,
    // each as long as the rule allows for what the bytes so far are.
    reply_read r = {READ_END_FRAME, tick_count()};
    int32_t count = 0;
    while (count < capacity) {
        // The frame rule gives how much longer the reply may take for the bytes read so far; 0
        // ends the read.
        uint32_t wait = reply_wait_ms(&r, &current->sent, buffer, count, tick_count());
        if (wait == 0)
            break;
        int32_t got = line_tool_read(current->line, buffer + count, capacity - count, FRAME_END_SILENCE_MS, wait);
        // A read that brings nothing ends the reply early with what has arrived.
        if (got <= 0)
            break;
        count += got;
    }
    return count;
}

int32_t write_port(port_handle handle, const uint8_t *buffer, int32_t count)
{
    current->writes++;
    if (handle == INVALID_HANDLE_VALUE)
        return 0;
    // Time taken before the bytes go onto the line.
    current->write_times_us.push_back(current->line->now_us);
    current->written.emplace_back(buffer, buffer + count);
    // Without this, a later frame-rule read would size its wait for an older frame.
    keep_sent_frame(&current->sent, buffer, count);
    line_tool_write(current->line, buffer, count);
    return count;
}

void purge_port(port_handle handle)
{
    if (handle != INVALID_HANDLE_VALUE)
        line_tool_purge(current->line);
}

void flush_port(port_handle handle)
{
    if (handle != INVALID_HANDLE_VALUE)
        line_tool_flush(current->line);
}

uint32_t tick_count(void)
{
    // With tick_base 0xFFFFFFF0 and now_us 20000, 20 ms are added and the uint32_t sum wraps to 4.
    return current->tick_base + (uint32_t)(current->line->now_us / 1000u);
}

void sleep_ms(uint32_t milliseconds)
{
    line_advance_to(current->line, current->line->now_us + (uint64_t)milliseconds * 1000u);
}

void show_status(const char *text)
{
    current->statuses.push_back(text);
}

void start_virtual_update(updater *u, uint8_t *frame, uint8_t *image, int32_t image_size)
{
    updater_init(u, frame, FRAME_CAPACITY, image, image_size);
    u->port = 3; // any descriptor but INVALID_HANDLE_VALUE: the virtual line is always there
}
