// The sender's notices as the command reads them from its pipe: bytes gathered, handed on a
// whole line at a time (a line longer than the buffer in pieces), line ends taken off.
#pragma once

#include <stddef.h>

enum { NOTICE_BUFFER = 4096 };

struct notice_buffer {
    char bytes[NOTICE_BUFFER];
    size_t used;
};

// Room for more bytes at the buffer's end: where, and how many.
char *notice_room(notice_buffer *b, size_t *room);
// The first whole line (or the buffer's all, when full, or `flush`) into `line`, taken off
// the buffer: false when there is none.
bool take_notice(notice_buffer *b, bool flush, char *line, size_t capacity);
