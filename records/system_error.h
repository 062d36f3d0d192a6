// The room a system's words for an error take (strerror's on Linux, FormatMessage's on Windows),
// in the record file's calls and the command line's, wherever they are asked for.
#pragma once

enum { SYSTEM_ERROR_CAPACITY = 256 };
