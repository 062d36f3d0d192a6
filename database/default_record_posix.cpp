/*
 * Finds the default record file on POSIX systems. It uses XDG_STATE_HOME when that is an absolute
 * path, else HOME's .local/state, and in either case a firmware-update folder below it. That
 * folder is made along with its parents before "units.jsonl" is appended to it.
 */
#include "default_record.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

// mkdir -p of `path`'s folders and itself.
static bool make_folders(char *path)
{
    // Starting past the first byte skips the root's '/', which would give mkdir an empty path. At
    // each '/', a terminator replaces it, the prefix is made with mode 0755, and the byte is put
    // back.
    for (char *p = path + 1;; p++) {
        if (*p != '/' && *p != '\0')
            continue;
        char was = *p;
        *p = '\0';
        // An existing folder counts as made, so the call can be repeated.
        bool made = mkdir(path, 0755) == 0 || errno == EEXIST;
        *p = was;
        if (!made)
            return false;
        if (was == '\0')
            return true;
    }
}

int default_record_path(char *out, size_t capacity, char *reason, size_t reason_capacity)
{
    char folder[DEFAULT_RECORD_CAPACITY];
    const char *state = getenv("XDG_STATE_HOME");
    const char *home = getenv("HOME");
    // A relative XDG_STATE_HOME is passed over in favour of HOME.
    if (state != NULL && state[0] == '/')
        snprintf(folder, sizeof folder, "%s/firmware-update", state);
    else if (home != NULL && home[0] == '/')
        snprintf(folder, sizeof folder, "%s/.local/state/firmware-update", home);
    else {
        snprintf(reason, reason_capacity, "no place for the record file (neither XDG_STATE_HOME nor HOME is set): "
                                          "give one with --record FILE");
        return -1;
    }
    if (!make_folders(folder)) {
        // errno still holds the failing mkdir's error here.
        snprintf(reason, reason_capacity, "cannot make the folder %s for the record file: %s", folder,
                 strerror(errno));
        return -1;
    }
    snprintf(out, capacity, "%s/units.jsonl", folder);
    return 0;
}
