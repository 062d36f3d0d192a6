#include <gtest/gtest.h>

#include "frame_codec.h"
#include "platform.h"
#include "serial_port.h"
#include "updater.h"
#include "wine_ports.h"

// The replies are framed by the port's read time-outs alone; these show that Wine applies
// them as Windows does. A loaded machine only makes a read end later, so only the times the
// engine relies on are bounds: a read with nothing to bring lasts its whole total time-out,
// and it does end.
static double elapsed_ms(LARGE_INTEGER since)
{
    LARGE_INTEGER now, frequency;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    return (double)(now.QuadPart - since.QuadPart) * 1000.0 / (double)frequency.QuadPart;
}

TEST(ReadTimeouts, EmptyReadRunsItsTotalTimeAndAReplyComesBackWholeInOneRead)
{
    HANDLE port = open_port(DEVICE_PORT);
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    configure_port(port, LINE_BAUD_RATE, READ_INTERVAL_MS);
    purge_port(port);

    uint8_t buffer[FRAME_CAPACITY];
    LARGE_INTEGER start;
    QueryPerformanceCounter(&start);
    EXPECT_EQ(read_port(port, buffer, FRAME_CAPACITY), 0);
    double empty = elapsed_ms(start);
    EXPECT_GE(empty, (double)READ_FULL_TIME_MS) << "the engine takes a read this long for one that ran its full time";
    EXPECT_LT(empty, 10000.0) << "an empty read ends";

    static uint8_t frame[FRAME_CAPACITY];
    static updater u;
    updater_init(&u, frame, FRAME_CAPACITY, NULL, 0);
    build_query_frame(&u, FLASH_BASE, PROBE_LENGTH);
    write_port(port, u.frame, u.frame_length);
    u.frame_length = read_port(port, u.frame, u.frame_capacity);
    EXPECT_EQ(u.frame_length, 15) << "the device's whole answer in one read";
    EXPECT_TRUE(reply_is_valid(&u));
    // Nothing of it is left for the next read.
    EXPECT_EQ(read_port(port, u.frame, u.frame_capacity), 0);
    CloseHandle(port);
}
