// Appends COUNT lines "TAG N xxx..." to a record file, as one of several processes on a bench:
// record_append_helper PATH TAG COUNT. Waits for the event named WAIT_EVENT, when given, so that
// two of them start appending together.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "record_file.h"

enum { LINE_LENGTH = 2000 };

int main(int argc, char **argv)
{
    if (argc < 4 || argc > 5) {
        fprintf(stderr, "usage: record_append_helper PATH TAG COUNT [WAIT_EVENT]\n");
        return 2;
    }
    if (argc == 5) {
        HANDLE start = OpenEventA(SYNCHRONIZE, FALSE, argv[4]);
        if (start == NULL || WaitForSingleObject(start, 60000) != WAIT_OBJECT_0) {
            fprintf(stderr, "record_append_helper: no start event %s\n", argv[4]);
            return 2;
        }
        CloseHandle(start);
    }
    int count = atoi(argv[3]);
    static char line[LINE_LENGTH + 1];
    for (int n = 0; n < count; n++) {
        int head = snprintf(line, sizeof line, "%s %d ", argv[2], n);
        // Long lines, so that two writers that were not kept apart would cut into each other.
        memset(line + head, argv[2][0], (size_t)(LINE_LENGTH - head));
        line[LINE_LENGTH] = '\0';
        char reason[RECORD_REASON_CAPACITY];
        if (append_record_line(argv[1], line, reason, sizeof reason) != 0) {
            fprintf(stderr, "record_append_helper: %s\n", reason);
            return 1;
        }
    }
    return 0;
}
