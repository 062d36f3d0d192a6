// The console on Linux (console.h): a terminal that takes ANSI cursor movement, unless TERM
// says it is dumb.
#include "console.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

// Names are bytes here, passed on as they were typed.
void arguments_in_utf8(int *, char ***)
{
}

void hide_in_command_line(const char *, const char *)
{
}

bool standard_streams_ready(void)
{
    // A descriptor 0 or 2 that came closed would be taken by the next file opened (the log), and
    // whatever went to it would land there. A closed standard output would lose the summary.
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        if (fd == STDOUT_FILENO) {
            fprintf(stderr, "firmware-update: standard output is closed: the summary would be lost\n");
            return false;
        }
        if (open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd)
            return false;
    }
    return true;
}

bool is_terminal(FILE *to)
{
    if (!isatty(fileno(to)))
        return false;
    const char *term = getenv("TERM");
    return term != NULL && strcmp(term, "dumb") != 0;
}

int terminal_columns(void)
{
    struct winsize ws;
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1)
        return ws.ws_col;
    return DEFAULT_COLUMNS;
}

void draw_live_rows(const char *const *rows, int count, int drawn_before)
{
    static char screen[LIVE_LINES_MOST * (LIVE_LINE_CAPACITY + 8) + 16];
    size_t used = 0;
    if (drawn_before > 0)
        used += (size_t)snprintf(screen, sizeof screen, "\033[%dA", drawn_before);
    for (int i = 0; i < count; i++) {
        int n = snprintf(screen + used, sizeof screen - used, "\r%s\033[K\n", rows[i]);
        if (n < 0 || (size_t)n >= sizeof screen - used)
            break;
        used += (size_t)n;
    }
    fwrite(screen, 1, used, stderr);
    fflush(stderr);
}

void erase_live_rows(int drawn)
{
    fprintf(stderr, "\033[%dA\r\033[J", drawn);
    fflush(stderr);
}
