// The plant database's lease of serial numbers is asked for on a thread of its own, so that a
// port's process waits on it only as long as it chooses: a server that stops answering holds
// that thread, never the port. A few slots, each one thread at a time. Linux:
// serial_lease_thread_posix.cpp; Windows: serial_lease_thread_win32.cpp.
#pragma once

enum { LEASE_THREAD_SLOTS = 4 };

// Runs `call(slot)` on a new thread: false when none could be started.
bool lease_thread_start(int slot, void (*call)(int slot));
// Waits at most `wait_ms` for slot's thread to end: true once it has ended (what it wrote is
// then seen by the caller), false while it runs.
bool lease_thread_wait(int slot, long wait_ms);
