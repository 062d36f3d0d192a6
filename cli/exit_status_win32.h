// How a port's process ended on Windows, in words: the counterpart of Linux's "ended by signal 9
// (Killed)". A process that crashed or was stopped by the system ends with an NTSTATUS, named
// here; one ended by TerminateProcess carries whatever code its killer chose, shown as a number.
#pragma once

#include <windows.h>
#include <stddef.h>

// The name of a known NTSTATUS ("STATUS_ACCESS_VIOLATION"), or null.
const char *ntstatus_name(DWORD code);
// One line on the end of a port's process that sent no last report, from its exit code. True
// when the system ended it (an NTSTATUS of the error or warning kinds), as a signal does on Linux.
bool describe_worker_exit(DWORD code, char *text, size_t capacity);
