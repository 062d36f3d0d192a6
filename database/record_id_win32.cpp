/*
 * Fills a new record_id with 16 bytes from the system-preferred generator through BCryptGenRandom,
 * written as 32 lower-case hex digits.
 */
#include "record_id.h"

#include <windows.h>
#include <bcrypt.h>
#include <stdint.h>
#include <stdio.h>

bool new_record_id(char out[RECORD_ID_CAPACITY])
{
    uint8_t bits[RECORD_ID_HEX / 2];
    // A nonzero NTSTATUS is a failure, and out is then left unwritten.
    if (BCryptGenRandom(NULL, bits, (ULONG)sizeof bits, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
        return false;
    for (size_t i = 0; i < sizeof bits; i++)
        snprintf(out + 2 * i, RECORD_ID_CAPACITY - 2 * i, "%02x", bits[i]);
    return true;
}
