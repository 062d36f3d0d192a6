// The plant database's tables brought up to this version in place: a database made by an older
// schema.sql gets the columns and tables added since, by the sender as it connects. Each upgrade
// is a column of a table and the statements that add it (with its keys), each harmless when run
// again; schema.sql ends with the same statements, so that running it again upgrades too.
#pragma once

#include <stddef.h>

#include "odbc_common.h"

struct schema_upgrade {
    const char *table;
    const char *column;
    bool makes_table;           // the table itself is missing before it (else a missing table is no upgrade's)
    const char *statements[12]; // run in one transaction, in order; a null ends them
};

enum { SCHEMA_UPGRADE_COUNT = 9 };
extern const schema_upgrade SCHEMA_UPGRADES[SCHEMA_UPGRADE_COUNT];

// On a new connection (autocommit off): each upgrade whose column the table lacks is run. One the
// database refuses (a user who may not alter the table) is said once on standard error, and its
// column is left out of what this connection writes. STORE_OK, or STORE_UNREACHABLE with
// `reason` when the connection broke.
int upgrade_schema(SQLHDBC connection, char *reason, size_t capacity);
// Whether `table` lacks `column` on the connection upgrade_schema last ran on: the writes
// leave it out.
bool schema_column_missing(const char *table, const char *column);
