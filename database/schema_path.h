// Where the package installed database/schema.sql, for the notice that tells how to create the
// table: share/firmware-update/schema.sql beside the program's bin folder.
#pragma once

#include <stddef.h>

enum { SCHEMA_PATH_CAPACITY = 4200 };

void installed_schema_path(char *out, size_t capacity);
