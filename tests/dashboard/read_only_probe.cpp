// Connects as the dashboard does (odbc_read.h) and tries a statement through that connection:
// prints the database's answer and exits 0 when it ran, 1 when it was refused, 2 when there
// was no connection. The dashboard tests show with it that the connection cannot write.
#include <stdio.h>

#include "odbc_read.h"

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: read_only_probe CONNECTION SQL\n");
        return 2;
    }
    char reason[STORE_REASON_CAPACITY] = "";
    if (read_connect(argv[1], reason, sizeof reason) != STORE_OK) {
        printf("no connection: %s\n", reason);
        return 2;
    }
    int status = read_execute(argv[2], reason, sizeof reason);
    read_disconnect();
    if (status != STORE_OK) {
        printf("refused: %s\n", reason);
        return 1;
    }
    printf("ran\n");
    return 0;
}
