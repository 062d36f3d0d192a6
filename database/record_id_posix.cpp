/*
 * Fills a new record_id with 16 bytes from getrandom, written as 32 lower-case hex digits.
 */
#include "record_id.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/random.h>

bool new_record_id(char out[RECORD_ID_CAPACITY])
{
    uint8_t bits[RECORD_ID_HEX / 2];
    size_t got = 0;
    // getrandom may return fewer bytes than asked, so the loop gathers them; an interrupted call
    // is retried, and any other failure or a return of zero gives false.
    while (got < sizeof bits) {
        ssize_t n = getrandom(bits + got, sizeof bits - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += (size_t)n;
    }
    for (size_t i = 0; i < sizeof bits; i++)
        snprintf(out + 2 * i, RECORD_ID_CAPACITY - 2 * i, "%02x", bits[i]);
    return true;
}
