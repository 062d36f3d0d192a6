// --database CONNECTION: an ODBC connection string ("Driver={PostgreSQL Unicode};Server=...;
// Uid=...;Pwd=..." or "DSN=plant"), checked for its shape before anything is sent, and shown
// without its password.
#pragma once

#include <stddef.h>

enum {
    CONNECTION_REASON_CAPACITY = 256,
    CONNECTION_CAPACITY = 4096 // a connection string kept by the command (a DSN's is a few dozen bytes)
};

// Where the command takes the connection from when --database is not given, as the dashboard does:
// the environment keeps the password off every command line.
#define DATABASE_VARIABLE "FIRMWARE_UPDATE_DATABASE"

// Whether `text` can be a connection string: not empty, each part between semicolons
// KEY=VALUE with a key, a value in braces closed ("}}" is a brace inside one). Returns 0, or
// -1 with one line in `reason` that says where it goes wrong, never with a password's text.
int check_connection_string(const char *text, char *reason, size_t capacity);
// The string with the value of every PWD key (any case) replaced by "***", for messages.
void connection_without_password(const char *text, char *out, size_t capacity);
// In `text` (a driver's message, say), every copy of a password the connection string holds
// (a PWD or PASSWORD value, braced or not, and its text inside the braces) replaced by "***".
void hide_passwords(const char *connection, char *text, size_t capacity);
// Overwrites, in place, every password value of `text` with 'x's of its length (braces kept),
// as database clients do to their argv: /proc/PID/cmdline then shows no password.
void blank_passwords(char *text);
// The value of `key` (any case; never a password's), braces taken off: false when absent.
bool connection_value(const char *text, const char *key, char *out, size_t capacity);
