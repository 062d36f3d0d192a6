#include "serial_source.h"

#include <stdio.h>

#include "serial_list.h"

int check_serial_source(const serial_source *s, char *reason, size_t capacity)
{
    if (s->list_path != NULL)
        return check_serial_list(s->list_path, s->record_path, &s->format, reason, capacity);
    uint64_t next = 0;
    if (next_serial(s->record_path, s->start, &next, reason, capacity) != SERIAL_TAKEN)
        return -1;
    if (next > s->end) {
        char path[SERIAL_COUNTER_PATH_CAPACITY];
        serial_counter_path(s->record_path, path, sizeof path);
        snprintf(reason, capacity,
                 "every serial number to %llu was handed out (%s holds next %llu): give another --serial-start or "
                 "--serial-end",
                 (unsigned long long)s->end, path, (unsigned long long)next);
        return -1;
    }
    return 0;
}

int take_unit_serial(const serial_source *s, uint8_t *field, char *text, size_t text_capacity, char *reason,
                     size_t capacity)
{
    if (s->list_path != NULL)
        return take_listed_serial(s->list_path, s->record_path, &s->format, field, text, text_capacity, reason,
                                  capacity);
    uint64_t number = 0;
    int taken = take_serial(s->record_path, s->start, s->end, &number, reason, capacity);
    if (taken != SERIAL_TAKEN)
        return taken;
    // The range was checked to fit the format before anything was sent.
    if (!format_serial(&s->format, number, field, text, text_capacity)) {
        snprintf(reason, capacity, "the serial number %llu does not fit the field", (unsigned long long)number);
        return SERIAL_NOT_TAKEN;
    }
    return SERIAL_TAKEN;
}
