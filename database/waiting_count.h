// The live view's count of the records that wait for the database: the whole lines of the
// record file after its mark (FILE.sent), counted as the file grows and the mark moves on, so
// that a long run reads each byte at most twice.
#pragma once

// How many records of the record file at `path` wait; 0 when it cannot be read.
long records_waiting(const char *path);
// How many records the database refused, kept in FILE.refused (refused_lines.h), this run's and
// earlier ones' alike until the file is sent again and removed; 0 when there is none.
long records_refused(const char *path);
