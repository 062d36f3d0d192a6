/*
 * Checks that a raw image starts with a Cortex-M vector table the device can boot. check_image
 * reads the first two little-endian words and refuses on the first rule the image breaks: the
 * stack pointer first, then the reset vector. Each refusal leaves one message in `reason`.
 */
#include "image_check.h"

#include <stdarg.h>
#include <stdio.h>

static uint32_t read_le32(const uint8_t *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// Writes the message only when there is a buffer, and always returns -1, so a caller can return it
// directly.
static int refuse(char *reason, size_t capacity, const char *format, ...)
{
    if (reason != NULL && capacity > 0) {
        va_list args;
        va_start(args, format);
        vsnprintf(reason, capacity, format, args);
        va_end(args);
    }
    return -1;
}

int check_image(const uint8_t *bytes, int64_t length, uint32_t base, char *reason, size_t capacity)
{
    // Cleared first, so a passing image leaves an empty reason rather than an old message.
    if (reason != NULL && capacity > 0)
        reason[0] = '\0';
    if (bytes == NULL || length <= 0)
        return refuse(reason, capacity, "the image is empty");
    if (length < VECTOR_TABLE_MIN_LENGTH)
        return refuse(reason, capacity,
                      "the image is %lld bytes long, too short for a vector table (%d bytes at least)",
                      (long long)length, (int)VECTOR_TABLE_MIN_LENGTH);

    uint32_t stack = read_le32(bytes);
    uint32_t reset = read_le32(bytes + 4);
    // The last address the image occupies, kept inside 32 bits for the message.
    uint64_t end = (uint64_t)base + (uint64_t)length - 1u;
    // Clamped for printing. For example, base 0xFFFFFF00 with 0x200 bytes gives end 0x1000000FF,
    // which is shown as 0xFFFFFFFF.
    uint32_t last = end > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)end;

    if (stack < SRAM_FIRST || stack > SRAM_LAST)
        return refuse(reason, capacity,
                      "initial stack pointer 0x%08x is outside SRAM 0x%08x..0x%08x: is this an application image?",
                      stack, SRAM_FIRST, SRAM_LAST);
    if (stack % 4 != 0)
        return refuse(reason, capacity, "initial stack pointer 0x%08x is not 4-byte aligned", stack);
    if ((reset & 1u) == 0)
        return refuse(reason, capacity, "reset vector 0x%08x is not a Thumb address (bit 0 clear)", reset);
    // Bit 0 only marks Thumb state. With reset 0x08000101, base 0x08000000 and 0x1000 bytes, entry
    // 0x08000100 lies inside 0x08000000..0x08000FFF and passes.
    uint32_t entry = reset & ~1u;
    if (entry < base || entry > last)
        return refuse(reason, capacity, "reset vector 0x%08x is outside the image at 0x%08x..0x%08x: is it linked for 0x%08x?",
                      reset, base, last, base);
    return 0;
}
