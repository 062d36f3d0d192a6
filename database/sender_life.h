// What both halves of sender_process share about the sender's life: whether the database is down
// as its notices said, a sender that ended before the run did (said once, with the records that
// wait), and the growing pause before it is started again.
#pragma once

#include <stddef.h>

// A run's first sender is started for the record file at `path`.
void life_begin(const char *path);
// A notice of the sender's, as the command passes it on.
void life_passed_on(const char *notice);
// Whether the database was down when the last sender ended: the next one says nothing until it is back.
bool life_down(void);
// A sender was started (sender_started_again counts those after the first).
void life_launched(void);
// The sender ended before the run did: `how` as the system tells it ("ended by signal 9"), `hung`
// when its watchdog ended it (the database stopped answering).
void life_ended(const char *how, bool hung);
// Whether the sender that ended is due to be started again.
bool life_restart_due(void);
// The command's own notice about the sender, taken once.
bool life_take_notice(char *line, size_t capacity);
// The run's last line when the sender could not say it (it did not finish, or ended): whether
// every record is in, and how many wait.
void life_say_end(const char *why);
