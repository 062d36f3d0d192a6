// This machine's identity beside its host name, so that two benches given one name stay two in
// the plant database: systemd's /etc/machine-id (or D-Bus's copy) on Linux, the MachineGuid
// Windows made at its installation. Linux: machine_identity_posix.cpp; Windows:
// machine_identity_win32.cpp.
#pragma once

#include <stddef.h>

enum { MACHINE_ID_CAPACITY = 65, MACHINE_ID_REASON_CAPACITY = 160 };

// The identity, lower-case hex digits (and Windows' dashes), read once a process; "" with why
// in `reason` when there is none to read (a missing or unreadable file, a container without one).
void machine_identity(char *out, size_t capacity, char *reason, size_t reason_capacity);

// Each system's half: reads the identity into `out`, or says why not in `why`; false then.
bool read_machine_identity(char *out, size_t capacity, char *why, size_t why_capacity);

// The identity in `text` (a file's or the registry's bytes, untrusted): hex digits and dashes,
// 8 to 64 of them, a line end after them allowed. True with it in `out`, lower-cased.
bool take_machine_identity(const char *text, size_t length, char *out, size_t capacity);
