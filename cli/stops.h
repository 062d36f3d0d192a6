// The operator's stops: Ctrl-C and its kin reach the command, which counts them and passes each
// on to the ports' processes (order_worker, workers.h). Linux: stops_posix.cpp (signals);
// Windows: stops_win32.cpp (the console's events, and the orders on a port's standard input).
#pragma once

// In the command, before the first start_worker: the stops wait until catch_command_stops, so
// that none comes before a port's process, or the command, is ready for it.
void hold_stops(void);
// In the command, after every start_worker: its own stops from now on. An interrupt (Ctrl-C)
// or a request to end (Ctrl-Break, a service manager's) counts one; the terminal or console
// closed counts two.
void catch_command_stops(void);
// The stops so far: 0 none, 1 finish what is in progress, 2 or more stop now.
int command_stops(void);

// In a port's process, first thing: in continuous mode the command passes each stop on, as a
// request to finish the unit in progress or to stop now; otherwise any stop stops now.
void catch_port_stops(bool continuous);
bool port_stop_requested(void);
bool port_finish_requested(void);
