/*
 * Keeps a row the database refused: its line is appended to PATH.refused, and a line naming PATH,
 * the line number, record_id and reason to PATH.refused.why, unless that file holds the row's key
 * already.
 */
#include "refused_lines.h"

#include <stdio.h>
#include <string.h>

#include "record_file.h"

enum { REFUSED_PATH_CAPACITY = 4200, WHY_LINE_CAPACITY = 5200 };

int keep_refused_row(const char *path, const record_row *row, const char *why, char *reason, size_t capacity)
{
    static char line[RECORD_LINE_CAPACITY];
    char refused[REFUSED_PATH_CAPACITY], why_path[REFUSED_PATH_CAPACITY], key[64];
    snprintf(refused, sizeof refused, "%s.refused", path);
    snprintf(why_path, sizeof why_path, "%s.refused.why", path);
    // The key "record ID:" both finds an earlier entry and is written into the why line, so a
    // later call for the same row finds it.
    snprintf(key, sizeof key, "record %s:", row->record_id);
    if (record_file_holds(why_path, key, NULL))
        return 0;
    // The line must fit, with its NUL, in the buffer of RECORD_LINE_CAPACITY bytes.
    if (row->line_length >= sizeof line) {
        snprintf(reason, capacity, "cannot keep line %ld of %s in %s: longer than a record", row->line_number, path,
                 refused);
        return -1;
    }
    memcpy(line, row->line, row->line_length);
    line[row->line_length] = '\0';
    if (append_record_line(refused, line, reason, capacity) != 0)
        return -1;
    char text[WHY_LINE_CAPACITY];
    snprintf(text, sizeof text, "%s line %ld, %s %s", path, row->line_number, key, why);
    return append_record_line(why_path, text, reason, capacity);
}
