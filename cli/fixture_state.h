// --database: each port's fixture as the line's page shows it (the table fixtures: waiting,
// updating with block N of M, passed, failed, adapter lost, paused, stopped), derived from the
// port's latest report and handed to the database's sender as one line whenever it changes.
// The command never waits for the sender: a line that finds its pipe full waits here, and only
// the port's latest state is sent once the pipe takes it again.
#pragma once

#include <stddef.h>

#include "progress_view.h"

// Where the lines go: `tell` writes what it can of `bytes` at once, without waiting, and says
// how much (0 when the pipe is full, -1 when there is no sender). Nothing is tracked without it.
// `started_again` says whether the sender is a new one since it was last asked (the last one
// died): the new one knows no port, and is told each one's state anew.
void fixtures_tell(long (*tell)(const char *bytes, size_t length), bool (*started_again)(void));
// Each round of the command's loop: the ports' states now, and what changed sent.
void track_fixtures(const port_run *runs, int count);
