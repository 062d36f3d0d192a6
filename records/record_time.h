// The time a record or a fixture's line carries: "2026-01-31T12:00:00.123Z", UTC, to the second,
// a fraction of up to 6 digits allowed. Six because the database keeps microseconds: a seventh
// digit would be rounded away, and the row would no longer say what the file says.
#pragma once

bool is_record_time(const char *text);
