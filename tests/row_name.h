#pragma once

#include <ctype.h>
#include <stdio.h>

#include <string>

// A table row's test name from its position and a text of the row: GoogleTest would otherwise
// print the row's bytes, and a name that changes between runs cannot be run or compared alone.
inline std::string row_name(size_t index, const char *text)
{
    char number[16];
    snprintf(number, sizeof number, "%02u_", (unsigned)index);
    std::string name = number;
    if (text[0] == '\0')
        return name + "Empty";
    for (const char *c = text; *c != '\0' && name.size() < 48; c++)
        name += isalnum((unsigned char)*c) ? *c : '_';
    return name;
}
