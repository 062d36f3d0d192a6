#include "read_end.h"

#include <string.h>

void keep_sent_frame(sent_frame *kept, const uint8_t *bytes, int32_t count)
{
    kept->length = count > 0 && count <= (int32_t)sizeof kept->bytes ? count : 0;
    if (kept->length > 0)
        memcpy(kept->bytes, bytes, (size_t)count);
}

// The bytes end in a whole answer for the request: its address and function code (or that
// code's exception), then a closing CRC, after whatever came first (an earlier answer run
// together with it, or noise). Only answer-sized tails are looked at.
static bool ends_in_answer(const sent_frame *sent, const uint8_t *bytes, int32_t count)
{
    if (sent == NULL || sent->length < 2)
        return false;
    for (int32_t at = count - LONGEST_ANSWER_LENGTH > 1 ? count - LONGEST_ANSWER_LENGTH : 1;
         count - at >= MIN_REPLY_LENGTH; at++) {
        if (bytes[at] == sent->bytes[0] && (bytes[at + 1] & 0x7F) == sent->bytes[1] &&
            frame_checksum_closes(bytes + at, count - at))
            return true;
    }
    return false;
}

uint32_t reply_wait_ms(reply_read *r, const sent_frame *sent, const uint8_t *bytes, int32_t count, uint32_t now_ms)
{
    bool by_frame = r->rule == READ_END_FRAME;
    // An adapter that echoes what it sends hands back the frame just written, at line speed (a
    // block's takes the whole 100 ms): while the bytes so far are that echo, they use up none of
    // the read's time, and once it is whole the answer behind it gets the full time. Otherwise
    // the echo alone, a valid frame, would end the read and pass for the answer.
    int32_t kept = sent != NULL ? sent->length : 0;
    bool echo = by_frame && count > 0 && count <= kept && memcmp(bytes, sent->bytes, (size_t)count) == 0;
    // Behind a whole echo, the answer is judged alone; an answer that only begins like the request
    // (a verify answer begins with the query's bytes) closes as a whole.
    int32_t answer_at = by_frame && kept > 0 && count > kept && memcmp(bytes, sent->bytes, (size_t)kept) == 0 ? kept : 0;
    const uint8_t *answer = bytes + answer_at;
    int32_t answer_count = count - answer_at;
    // Bytes that begin as a frame for this request (its address, then its function code or that
    // code's exception) are a frame under way: the echo, or the answer. A pause inside one (the
    // adapter, or a busy machine, holding the rest back for more than the gap) does not end the
    // read, which would leave the rest to spoil the next read and the block to wait out a
    // resend; it waits out the read's time. A lone byte, or bytes that begin otherwise, are
    // line noise as far as anyone can tell, and wait only the gap.
    bool under_way = by_frame && kept >= 2 && answer_count >= 2 && answer[0] == sent->bytes[0] &&
                     (answer[1] & 0x7F) == sent->bytes[1];
    if (echo)
        r->start_ms = now_ms;
    uint32_t spent = now_ms - r->start_ms; // unsigned: right across the tick counter's wrap
    if (spent >= READ_TOTAL_MS)
        return 0;
    uint32_t left = READ_TOTAL_MS - spent;
    uint32_t wait = count == 0 ? left : (uint32_t)READ_INTERVAL_MS;
    // The whole echo closes a frame, but what is under way is the answer behind it.
    bool closes = by_frame && !(echo && count == kept) &&
                  (frame_checksum_closes(bytes, count) || (answer_at > 0 && frame_checksum_closes(answer, answer_count)) ||
                   ends_in_answer(sent, bytes, count));
    if (closes)
        wait = FRAME_END_SILENCE_MS;
    else if (under_way)
        wait = left;
    return wait < left ? wait : left;
}
