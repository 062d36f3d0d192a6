// The room a system's words for an error take in cli/ (strerror's on Linux, FormatMessage's on
// Windows), wherever they are asked for.
#pragma once

enum { SYSTEM_ERROR_CAPACITY = 256 };
