// The engine with the POSIX port functions, over a real pseudo-terminal, against the devsim
// program: whole updates in real time, the flash compared afterwards.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "frame_codec.h"
#include "image_fill.h"
#include "platform.h"
#include "port_posix.h"
#include "updater.h"

namespace {

std::vector<uint8_t> read_all(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Updates devsim (started with `devsim_options`) with `raw` as the Windows tool's timer would,
// polling 10 ms after each poll, for at most `limit_ms`; expects the right flash at the end.
void update_over_pty(const std::vector<uint8_t> &raw, const std::vector<std::string> &devsim_options,
                     uint32_t limit_ms)
{
    char dir[] = "/tmp/pty_update_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string link = std::string(dir) + "/port";
    std::string dump = std::string(dir) + "/flash.bin";
    std::string report = std::string(dir) + "/report.txt";

    std::vector<std::string> args = {DEVSIM_PATH, "--link", link, "--dump-flash", dump};
    args.insert(args.end(), devsim_options.begin(), devsim_options.end());
    pid_t devsim = fork();
    ASSERT_GE(devsim, 0);
    if (devsim == 0) {
        FILE *out = freopen(report.c_str(), "w", stdout);
        (void)out;
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        execv(DEVSIM_PATH, argv.data());
        _exit(127);
    }
    struct stat st;
    for (int k = 0; k < 500 && lstat(link.c_str(), &st) != 0; k++)
        usleep(10000);
    ASSERT_EQ(lstat(link.c_str(), &st), 0) << "devsim made no port";

    static updater u;
    static uint8_t frame[FRAME_CAPACITY];
    int32_t image_size = 0;
    uint8_t *image = fill_image(raw.data(), (int64_t)raw.size(), &image_size);
    ASSERT_NE(image, nullptr);
    updater_init(&u, frame, FRAME_CAPACITY, image, image_size);
    u.port = open_posix_port(link.c_str(), LINE_BAUD_RATE, READ_END_GAP, NULL, 0);
    ASSERT_NE(u.port, INVALID_HANDLE_VALUE);

    uint32_t start = tick_count();
    while (u.state != STATE_DONE && u.state != STATE_FAILED && tick_count() - start < limit_ms) {
        poll_updater(&u);
        sleep_ms(10);
    }
    uint32_t elapsed = tick_count() - start;
    fflush(stdout);
    close_posix_port(u.port);
    kill(devsim, SIGTERM);
    int status = 0;
    waitpid(devsim, &status, 0);

    EXPECT_EQ(u.state, STATE_DONE);
    std::vector<uint8_t> flash = read_all(dump);
    ASSERT_GE(flash.size(), (size_t)u.image_size);
    EXPECT_EQ(memcmp(flash.data(), u.image, (size_t)u.image_size), 0);
    std::vector<uint8_t> text = read_all(report);
    printf("update of %d bytes took %.2f s; devsim said:\n%.*s", u.image_size, elapsed / 1000.0,
           (int)text.size(), (const char *)text.data());
    free(u.image);
    remove(dump.c_str());
    remove(report.c_str());
    rmdir(dir);
}

TEST(PtyUpdate, UpdatesTheSimulatedDeviceOverAPseudoTerminal)
{
    update_over_pty(read_all(FIRMWARE_PATH), {"--plug-in-delay", "500", "--program-ms", "5"}, 90000);
}

TEST(PtyUpdate, StrayByteBeforeEachReplyDoesNotStallTheUpdate)
{
    // Each answer comes 40 ms after a stray byte, which lands as the block's 98.8 ms on the wire
    // end, late in the read that waits for the answer: alone in that read, it must not spoil the
    // whole answer in the next.
    std::vector<uint8_t> raw = read_all(FIRMWARE_PATH);
    raw.resize(16 * 1024);
    update_over_pty(raw, {"--program-ms", "5", "--stray-before-ms", "40", "--seed", "5"}, 30000);
}

TEST(PtyUpdate, CompletesThroughAnAdapterThatEchoesEveryByte)
{
    // Half duplex: every request comes back ahead of the device's answer, often in the same read.
    std::vector<uint8_t> raw = read_all(FIRMWARE_PATH);
    raw.resize(16 * 1024);
    update_over_pty(raw, {"--program-ms", "5", "--echo"}, 60000);
}

} // namespace
