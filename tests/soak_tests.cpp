// The fault soak in virtual time as a test: hundreds of seeded updates under random device
// faults and every line condition; none may end in a false success, and none may stay without
// an end when a device was there to give one.
#include <gtest/gtest.h>

#include <stdio.h>

#include <vector>

#include "image_fill.h"
#include "soak.h"

namespace {

TEST(VirtualSoak, NoFalseSuccessAndNoHangUnderRandomFaultsAndEveryLineCondition)
{
    std::vector<uint8_t> raw(6 * 1024 + 100);
    for (size_t i = 0; i < raw.size(); i++)
        raw[i] = (uint8_t)(i * 31 + 7);
    int32_t size = 0;
    uint8_t *filled = fill_image(raw.data(), (int64_t)raw.size(), &size);
    ASSERT_NE(filled, nullptr);
    std::vector<uint8_t> image(filled, filled + size);
    free(filled);

    // The trace would fill the log: it goes nowhere while the soak runs.
    ::testing::internal::CaptureStdout();
    const uint64_t ten_minutes_us = 600ull * 1000 * 1000;
    soak_figures s = run_soak(image, 600, 11, -1, ten_minutes_us, stderr);
    ::testing::internal::GetCapturedStdout();
    print_soak_figures(stderr, s, image.size());

    EXPECT_EQ(s.false_successes, 0);
    EXPECT_EQ(s.hangs, 0);
    EXPECT_EQ(s.completed_right + s.failed_wrong + s.failed_right + s.impossible, s.runs);
    EXPECT_GT(s.completed_right, s.runs / 2);
    const char *names[SOAK_LINE_KINDS] = {"clean",          "stray byte", "noise", "trickle", "trailing zeros",
                                          "echo, a device", "echo, no device"};
    for (int k = 0; k < SOAK_LINE_KINDS; k++)
        EXPECT_GE(s.line_kinds[k], 10) << "too few runs with this line: " << names[k];
}

} // namespace
