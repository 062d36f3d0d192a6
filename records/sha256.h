// SHA-256 (FIPS 180-4), for the image's fingerprint in a unit's record: the same figure as
// sha256sum prints for the bytes sent.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum {
    SHA256_DIGEST_LENGTH = 32,
    SHA256_HEX_CAPACITY = 2 * SHA256_DIGEST_LENGTH + 1
};

void sha256(const uint8_t *data, size_t length, uint8_t digest[SHA256_DIGEST_LENGTH]);
// The digest in lower-case hex, as sha256sum prints it, in `hex` (SHA256_HEX_CAPACITY bytes).
void sha256_hex(const uint8_t *data, size_t length, char hex[SHA256_HEX_CAPACITY]);
