// Fuzz target: arbitrary text into the Intel HEX reader, at the flash base and at address 0
// (where records need no address record to land), with a small image and a short reason
// buffer, so that every bound is close. Built with libFuzzer (scripts/fuzz.sh) and, for the
// regression run over the corpus, with replay_main.cpp.
#include <stdlib.h>
#include <string.h>

#include "intel_hex.h"

namespace {

enum { IMAGE_CAPACITY = 4096 };

uint8_t image[IMAGE_CAPACITY];

void parse_at(const uint8_t *data, size_t size, uint32_t base, size_t reason_capacity)
{
    char reason[HEX_REASON_CAPACITY];
    size_t length = 12345;
    int result = parse_intel_hex(data, size, base, image, sizeof image, &length, reason, reason_capacity);
    // Read back what the reader says it wrote, so the sanitizers see any lie about its length.
    volatile uint8_t sum = 0;
    for (size_t i = 0; i < length && i < sizeof image; i++)
        sum = (uint8_t)(sum + image[i]);
    if (result == 0 && (length == 0 || length > sizeof image))
        abort();
    if (result != 0 && (length != 0 || strnlen(reason, reason_capacity) >= reason_capacity))
        abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    parse_at(data, size, 0x08004000u, HEX_REASON_CAPACITY);
    parse_at(data, size, 0, 9);
    return 0;
}
