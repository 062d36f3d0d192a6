#include "read_end.h"

#include <string.h>

void keep_sent_frame(sent_frame *kept, const uint8_t *bytes, int32_t count)
{
    kept->length = count > 0 && count <= (int32_t)sizeof kept->bytes ? count : 0;
    if (kept->length > 0)
        memcpy(kept->bytes, bytes, (size_t)count);
}

uint32_t reply_wait_ms(reply_read *r, const sent_frame *sent, const uint8_t *bytes, int32_t count, uint32_t now_ms)
{
    bool by_frame = r->rule == READ_END_FRAME;
    // An adapter that echoes what it sends hands back the frame just written, at line speed (a
    // block's takes the whole 100 ms): while the bytes so far are that echo, they use up none of
    // the read's time, and the read waits its full time for the next byte, the answer behind a
    // whole echo included. Otherwise the echo alone, a valid frame, would end the read and pass
    // for the answer, and a pause inside the echo (the adapter or a busy machine holding bytes
    // back for more than the gap) would end it with part of the echo, leaving the rest of the
    // echo to spoil the read that holds the answer. A byte or two may match the echo's start by
    // chance (a stray address byte): those wait only the gap, as any part of a frame.
    int32_t kept = sent != NULL ? sent->length : 0;
    bool echo = by_frame && count > 0 && count <= kept && memcmp(bytes, sent->bytes, (size_t)count) == 0;
    // Behind a whole echo, the answer is judged alone; an answer that only begins like the request
    // (a verify answer begins with the query's bytes) closes as a whole.
    int32_t answer_at = by_frame && kept > 0 && count > kept && memcmp(bytes, sent->bytes, (size_t)kept) == 0 ? kept : 0;
    if (echo)
        r->start_ms = now_ms;
    uint32_t spent = now_ms - r->start_ms; // unsigned: right across the tick counter's wrap
    if (spent >= READ_TOTAL_MS)
        return 0;
    uint32_t left = READ_TOTAL_MS - spent;
    uint32_t wait = count == 0 ? left : (uint32_t)READ_INTERVAL_MS;
    if (echo && (count == kept || count >= ECHO_SURE_LENGTH))
        wait = left;
    else if (by_frame && (frame_checksum_closes(bytes, count) ||
                          (answer_at > 0 && frame_checksum_closes(bytes + answer_at, count - answer_at))))
        wait = FRAME_END_SILENCE_MS;
    return wait < left ? wait : left;
}
