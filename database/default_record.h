// --database without --record: the record file the run keeps anyway, the first copy of every
// record (Linux: $XDG_STATE_HOME or ~/.local/state; Windows: %LOCALAPPDATA%, under
// firmware-update/).
#pragma once

#include <stddef.h>

enum { DEFAULT_RECORD_CAPACITY = 4200 };

// The path, its folders made. 0, or -1 with one line in `reason`.
int default_record_path(char *out, size_t capacity, char *reason, size_t reason_capacity);
