// Windows' own words for an error (GetLastError's), the one place the command line and the record
// file ask for them.
#pragma once

#include <windows.h>
#include <stddef.h>

#include "system_error.h"

// The system's text for `error` on one line, without its full stop (it goes inside a line of
// ours); false, and "error N", when the system has none.
bool system_error_text(DWORD error, char *out, size_t capacity);
