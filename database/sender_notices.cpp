/*
 * Notice bytes are read into the free tail that notice_room gives, and take_notice cuts them off
 * the front one line at a time, shifting what remains down.
 */
#include "sender_notices.h"

#include <string.h>

char *notice_room(notice_buffer *b, size_t *room)
{
    *room = sizeof b->bytes - b->used;
    return b->bytes + b->used;
}

bool take_notice(notice_buffer *b, bool flush, char *line, size_t capacity)
{
    if (b->used == 0 || capacity == 0)
        return false;
    const char *end = (const char *)memchr(b->bytes, '\n', b->used);
    size_t length = end != NULL ? (size_t)(end - b->bytes) : b->used;
    if (end == NULL && !flush && b->used < sizeof b->bytes)
        return false;
    size_t taken = end != NULL ? length + 1 : length;
    if (length > 0 && b->bytes[length - 1] == '\r') // a Windows program's text mode
        length--;
    // With capacity 10 and a 25-byte line, 9 bytes are handed on and 16 stay at the front for the
    // next call.
    if (length >= capacity) { // the rest of it comes with the next call
        length = capacity - 1;
        taken = length;
    }
    memcpy(line, b->bytes, length);
    line[length] = '\0';
    memmove(b->bytes, b->bytes + taken, b->used - taken);
    b->used -= taken;
    return true;
}
