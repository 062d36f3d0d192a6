/*
 * Turns a record line into a record_id and checks given ids: a derived id is the first 16 bytes of
 * the line's SHA-256 digest, written as 32 lower-case hex digits.
 */
#include "record_id.h"

#include <stdint.h>
#include <stdio.h>

#include "sha256.h"

void derived_record_id(const char *line, size_t length, char out[RECORD_ID_CAPACITY])
{
    uint8_t digest[SHA256_DIGEST_LENGTH];
    sha256((const uint8_t *)line, length, digest);
    // Each snprintf writes two digits and a NUL; the last, at i = 15, has 3 bytes left and ends
    // the string at out[32].
    for (size_t i = 0; i < RECORD_ID_HEX / 2; i++)
        snprintf(out + 2 * i, RECORD_ID_CAPACITY - 2 * i, "%02x", digest[i]);
}

bool is_record_id(const char *text, size_t length)
{
    // Upper-case digits are refused, so a given id must look just like one these functions write.
    if (length != RECORD_ID_HEX)
        return false;
    for (size_t i = 0; i < length; i++)
        if (!((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f')))
            return false;
    return true;
}
