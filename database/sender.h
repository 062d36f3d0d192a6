// Store and forward: the record file is the first copy; the sender puts its lines into the
// plant database in order, in batches of one transaction each, and only then moves FILE.sent
// past them (sent_mark.h). A crash between the two sends a batch again, which the table's key
// (record_id) makes harmless.
#pragma once

#include <stdint.h>

// firmware-update --send-records FILE --database CONNECTION: everything FILE holds that the
// database lacks, from its first line; lines that are not records are named on standard error
// by their line numbers and the rest sent; a record the database refuses, or whose record_id it
// holds with other values, is named and kept in FILE.refused (refused_lines.h). Prints the
// counts; 0 when every record is in, 7 when some could not be sent (or a line was not a
// record, or one was refused).
int send_record_file(const char *path, const char *connection);

// The sender beside a run's ports (sender_process.h starts it): sends each record as it is
// appended, and the ports' states the command tells it (fixture_rows.h) into the table
// fixtures, until `ended` (which waits up to `wait_ms` for the run's end, taking the command's
// lines meanwhile) says the run is over; every port is then stopped;
// then tries once more and says on standard error whether every record is in. A database that
// cannot be reached gets one notice, retries with a growing pause (at most a minute) and one
// notice once it is back and caught up. 0 when every record is in, 1 when some wait.
int follow_record_file(const char *path, const char *connection, bool (*ended)(uint32_t wait_ms));
// A sender started again after one that died while the database was down: it says nothing more
// until the database is back, then that it is.
void sender_starts_down(bool down);
