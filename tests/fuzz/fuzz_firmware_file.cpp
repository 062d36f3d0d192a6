// Fuzz target: arbitrary bytes into the firmware file reader as each of its four formats, at
// the flash base and at address 0 (where records need no address record to land), with a small
// image, a flash smaller still, and a short reason buffer so that every bound is close; and into the choice of format
// under each kind of name. Built with libFuzzer (scripts/fuzz.sh) and, for the regression run
// over the corpus, with replay_main.cpp.
#include <stdlib.h>
#include <string.h>

#include "firmware_file.h"

namespace {

enum { SMALL_IMAGE = 4096 };

uint8_t image[SMALL_IMAGE];

void parse_at(firmware_format format, const uint8_t *data, size_t size, uint32_t base, uint32_t flash_size,
              size_t reason_capacity)
{
    char reason[FIRMWARE_REASON_CAPACITY];
    size_t length = 12345;
    int result = parse_firmware(format, data, size, base, flash_size, image, sizeof image, &length, reason,
                                reason_capacity);
    // Read back what the reader says it wrote, so the sanitizers see any lie about its length.
    volatile uint8_t sum = 0;
    for (size_t i = 0; i < length && i < sizeof image; i++)
        sum = (uint8_t)(sum + image[i]);
    if (result == 0 && (length == 0 || length > sizeof image || length > flash_size))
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
    static const firmware_format FORMATS[] = {FORMAT_RAW, FORMAT_INTEL_HEX, FORMAT_SREC, FORMAT_ELF};
    for (firmware_format format : FORMATS) {
        parse_at(format, data, size, 0x08004000u, SMALL_IMAGE, FIRMWARE_REASON_CAPACITY);
        parse_at(format, data, size, 0, SMALL_IMAGE / 2, 9);
    }
    static const char *const NAMES[] = {"app.bin", "app.hex", "APP.S19", "app.elf", "app", ""};
    for (const char *name : NAMES) {
        firmware_format format = FORMAT_RAW;
        char reason[16];
        if (choose_firmware_format(name, data, size, &format, reason, sizeof reason) != 0 &&
            strnlen(reason, sizeof reason) >= sizeof reason)
            abort();
        if (format < FORMAT_RAW || format > FORMAT_ELF)
            abort();
    }
    return 0;
}
