/*
 * Turns the command line into cli_options and refuses bad values and combinations before anything
 * is sent. parse_command_line reads every option with getopt_long, then checks the combinations,
 * the serial settings and the ports. check_paths then compares the ports, the log, the record and
 * the image as files. print_usage builds the usage text from fixed pieces and the host's words,
 * which print_wrapped refills. refuse prints every refusal in one form and returns -1, which its
 * callers hand straight back, and worse_exit_code merges the exit codes of several ports into one.
 */
#include "command_line.h"

#include <ctype.h>
#include <errno.h>
#include <getopt.h>
#include <limits.h>
#include <math.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "connection_string.h"
#include "files.h"
#include "firmware_file.h"
#include "flash_size.h"
#include "host.h"
#include "ports.h"
#include "printf_format.h"
#include "serial_lease.h"
#include "unit_read.h"

// The usage text; %s are the words of the host's system (usage_words in host.h).
static const char *program_name = "firmware-update";

// A null or empty name keeps the previous one, so usage lines and refusals always name some
// program.
void set_program_name(const char *name)
{
    if (name != NULL && name[0] != '\0')
        program_name = name;
}

// After "usage: NAME [options] PORT...\n       NAME --list\n", NAME as the program was started.
// Every line fits 80 columns; the manual has the rest.
enum { USAGE_WIDTH = 80, USAGE_INDENT = 21 };
// The fixed pieces of the usage text; print_usage prints them in the order they appear here, with
// the host's lines and the build's flash size between them.
static const char USAGE_START[] =
    "Replaces the application firmware of the device on each serial PORT, all at\n"
    "once, each on its own, with Modbus RTU at 115200 8E1: a contact probe until the\n"
    "device answers, the image in 1024-byte blocks from 0x08004000, a CRC check of\n"
    "the whole image, a reset.\n";
static const char USAGE_UPDATING[] =
    "\n"
    "Updating:\n"
    "  --image FILE       send FILE instead of the built-in image: raw binary, Intel\n"
    "                     HEX, S-records or Arm ELF, told by its content, else by its\n"
    "                     name; from 0x08004000, gaps zero-filled\n"
    "  --no-image-check   send an image whose vector table does not look like an\n"
    "                     application linked for 0x08004000\n";
// Then the --flash-size line, with this build's default.
static const char USAGE_LIMITS[] =
    "  --wait SECONDS     give up on a device that has not answered within SECONDS\n"
    "                     (default: wait for ever, for someone to plug it in)\n"
    "  --timeout SECONDS  give up on a port whose update, waiting and retries\n"
    "                     included, takes longer than SECONDS\n"
    "  --stall SECONDS    once the device has answered, give up on a port that\n"
    "                     makes no progress for SECONDS (default 30)\n"
    "  --retries N        start an update again, up to N times, after a failed\n"
    "                     verify (default 0)\n"
    "  --trace            print the update trace on standard output (on standard\n"
    "                     error with --json), each line after its port's name when\n"
    "                     there are several\n"
    "  --log FILE         write the trace to FILE\n"
    "  --json             standard output holds only the summary, one JSON object\n"
    "                     per port (with --continuous, one per unit, then one per\n"
    "                     port)\n"
    "\n"
    "Bench (a fixture on each port, unit after unit):\n"
    "  --continuous       update unit after unit on every port; a unit must leave (no\n"
    "                     answer for 0.5 s) before the next; --stall defaults to 6 s;\n"
    "                     Ctrl-C lets the updates in progress finish, a second stops\n"
    "                     them\n"
    "  --units N          with --continuous: end each port after N units\n"
    "  --unit-id-at ADDRESS:LENGTH\n"
    "                     with --continuous: each unit's unique ID, LENGTH bytes (1\n"
    "                     to 32) at ADDRESS, as 0x1FFF7A10:12, tells which unit is in\n"
    "  --serial-at ADDRESS --serial-format FORMAT\n"
    "                     write each unit's own serial number into the field at\n"
    "                     ADDRESS (inside the image, over a placeholder: all 0xff\n"
    "                     or 0x00); FORMAT u32le, u32be, u64le or\n"
    "                     ascii:N[:TEMPLATE], as ascii:12:SN%08u\n"
    "  --serial-start N   the numbers from N, kept in RECORD.serial beside the\n"
    "                     record file; --serial-end M: the last (the bench pauses\n"
    "                     when they are used up)\n"
    "  --serials FILE     the serials from a list, one a line, in order (the place\n"
    "                     kept in FILE.next); a number a line for u32le, u32be and\n"
    "                     u64le\n"
    "  --serial-placeholder HEX\n"
    "                     the field's bytes in the image, when not all 0xff or 0x00\n"
    "  --keep-serial      a unit whose field holds a serial already keeps it (the\n"
    "                     default; its record says kept); --new-serial: every unit\n"
    "                     a new number\n"
    "  --serial-lease N   with --database: numbers from the plant database, N a\n"
    "                     lease (as 100), so that no two benches write one number;\n"
    "                     --serial-start is the plant's first; unused leased\n"
    "                     numbers wait in RECORD.serial-lease, used while the\n"
    "                     database is down\n"
    "\n"
    "Records and database:\n"
    "  --record FILE      append one JSON line to FILE for each device updated or\n"
    "                     not (several firmware-update processes may share FILE)\n"
    "  --database CONN    also send each record to the plant database: an ODBC\n"
    "                     connection string (DSN=plant), or without this option the\n"
    "                     environment's FIRMWARE_UPDATE_DATABASE; a database that is\n"
    "                     down never stops an update: the records wait in the record\n"
    "                     file (without --record, one in the user's state folder)\n"
    "  --send-records FILE\n"
    "                     with --database: send the records of FILE that the\n"
    "                     database lacks, and nothing else (exit 0 when all are\n"
    "                     in, 7 when not)\n"
    "\n"
    "Reading a unit (nothing is written):\n"
    "  --read ADDRESS:LENGTH\n"
    "                     read LENGTH bytes (1 to 4096) at ADDRESS (0x hex or\n"
    "                     decimal) through the unit's CRC query, and print them in\n"
    "                     hex (exit 4 when the unit does not answer there)\n"
    "  --check            compare the unit with the image (--image, or the built-in\n"
    "                     one) block by block: exit 0 when it holds the image, 1\n"
    "                     when not, naming the blocks that differ; with\n"
    "                     --continuous, unit after unit (a QA station)\n"
    "\n"
    "Other:\n";
// Then the --list line, in the host's words.
static const char USAGE_END[] =
    "  --version          print the version\n"
    "  -h, --help         print this text\n"
    "\n"
    "Exit status (with several ports, the highest code of any port):\n"
    "  0    every device was updated and verified\n"
    "  1    a device's verify failed (its CRC differs from the image's); with\n"
    "       --continuous, a unit was not updated (verify failed, taken out or\n"
    "       adapter lost mid-update)\n"
    "  2    bad usage or a bad image; nothing was sent\n"
    "  3    a port could not be opened or configured (missing, busy, permission\n"
    "       denied), or went away during the update (the adapter was pulled out)\n"
    "  4    a time limit (--wait, --timeout, --stall) passed\n"
    "  5    the image was verified, but the device never acknowledged the reset\n"
    "       (this code gives way to every other failure)\n"
    "  6    a port's process ended without a report (killed by a signal, crashed)\n"
    "  7    the summary, the trace, the log or a record could not be written (a\n"
    "       record that could not be written is printed on standard error)\n";
// Last, after the 130 line in the host's words.
static const char USAGE_MANUAL[] =
    "\n"
    "The manual, firmware-update(1), has the rest: the output, records, the plant\n"
    "database, the bench, adapter latency, the environment and examples.\n";

// Prints `text` from column USAGE_INDENT on (the caller has filled the line so far), its words
// refilled to USAGE_WIDTH: the host's words come with line breaks of their own.
static void print_wrapped(FILE *to, const char *text)
{
    // Starts at the indent because the caller has already printed the option's name up to that
    // column.
    int column = USAGE_INDENT;
    const char *p = text;
    for (;;) {
        // Every run of spaces and line breaks between words is skipped, so the host text's own
        // breaks give way to this refill.
        p += strspn(p, " \n");
        if (*p == '\0')
            break;
        int length = (int)strcspn(p, " \n");
        // The first word on a line is never moved down, so a word wider than the space left
        // overflows instead of looping; any later word that would pass column 80 starts a new
        // indented line: at column 75, a 6-letter word needs 75 + 1 + 6 = 82 and moves down.
        if (column > USAGE_INDENT && column + 1 + length > USAGE_WIDTH) {
            fprintf(to, "\n%*s", USAGE_INDENT, "");
            column = USAGE_INDENT;
        } else if (column > USAGE_INDENT) {
            fputc(' ', to);
            column++;
        }
        fprintf(to, "%.*s", length, p);
        column += length;
        p += length;
    }
    // The text always ends its own line, even when it held no words.
    fputc('\n', to);
}

void print_usage(FILE *to)
{
    // The host's words supply the port examples, the --list line and the ways to stop, which
    // differ from one system to another.
    const usage_words *w = host_usage_words();
    fprintf(to, "usage: %s [options] PORT...\n       %s --list\n", program_name, program_name);
    fputs(USAGE_START, to);
    fprintf(to, "A PORT is %s.\n", w->port_examples);
    fputs(USAGE_UPDATING, to);
    // The default is shown in kilobytes, FLASH_SIZE / 1024 rounded down.
    fprintf(to, "  --flash-size SIZE  the device's flash from 0x08004000, which the image must\n"
                "                     end inside (default %luK): bytes, 0x hex, or with K or M,\n"
                "                     as 512K or 1M\n",
            (unsigned long)(FLASH_SIZE / 1024));
    fputs(USAGE_LIMITS, to);
    fputs("  --list             ", to);
    print_wrapped(to, w->list_line);
    fputs(USAGE_END, to);
    fprintf(to, "  130  interrupted (%s):\n", w->stops);
    fprintf(to, "       each port is closed and put back as it was; with --continuous,\n"
                "       only by %s\n", w->second_stop);
    fputs(USAGE_MANUAL, to);
}

// The higher code wins, except that EXIT_RESET_UNCONFIRMED gives way to any other code but
// EXIT_VERIFIED, even a lower one: merged with a failed verify it gives the failed verify, and
// merged with EXIT_VERIFIED it stays.
int worse_exit_code(int a, int b)
{
    if (a == EXIT_RESET_UNCONFIRMED && b != EXIT_VERIFIED)
        return b;
    if (b == EXIT_RESET_UNCONFIRMED && a != EXIT_VERIFIED)
        return a;
    return a > b ? a : b;
}

// The long-option codes start at 256, past every character a short option can return, so they
// never clash with 'h' or with getopt's '?'.
enum { OPTION_IMAGE = 256, OPTION_NO_IMAGE_CHECK, OPTION_FLASH_SIZE, OPTION_WAIT, OPTION_TIMEOUT, OPTION_STALL, OPTION_RETRIES,
       OPTION_TRACE, OPTION_LOG, OPTION_RECORD, OPTION_JSON, OPTION_LIST, OPTION_VERSION, OPTION_CONTINUOUS,
       OPTION_UNITS, OPTION_DATABASE, OPTION_SEND_RECORDS, OPTION_READ, OPTION_CHECK };

// Seconds, fractions allowed, counted in whole milliseconds: a limit under 1 ms would round to
// none. The upper bound keeps every limit well inside 32-bit milliseconds.
static const char SECONDS_RANGE[] = "from 0.001 to 1000000";

// Refuses overflow (errno), text with no digits, trailing text such as '5s', infinity and NaN, and
// anything outside the range: '0.5' is taken, '0.0001' is not.
static bool parse_seconds(const char *text, double *out)
{
    char *end = NULL;
    errno = 0;
    double v = strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !isfinite(v) || v < 0.001 || v > 1e6)
        return false;
    *out = v;
    return true;
}

// Decimal only, from 0 to `most`: '-1', '3x' and values past long's range (errno) are refused, and
// *out is left untouched on refusal.
static bool parse_count(const char *text, int32_t most, int32_t *out)
{
    char *end = NULL;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < 0 || v > most)
        return false;
    *out = (int32_t)v;
    return true;
}

enum {
    OPTION_UNIT_ID_AT = 512, // after the options above, however many there are
    OPTION_SERIAL_AT,
    OPTION_SERIAL_FORMAT,
    OPTION_SERIAL_PLACEHOLDER,
    OPTION_SERIAL_START,
    OPTION_SERIAL_END,
    OPTION_KEEP_SERIAL,
    OPTION_SERIALS,
    OPTION_NEW_SERIAL,
    OPTION_SERIAL_LEASE
};

// A whole number of 64 bits, 0x hex or decimal.
static bool parse_u64(const char *text, uint64_t *out)
{
    char *end = NULL;
    errno = 0;
    // The first character must be a digit, because strtoull would otherwise accept leading spaces
    // and a sign, taking '-1' as the largest value.
    if (text[0] < '0' || text[0] > '9')
        return false;
    // Base 0 lets a 0x prefix select hex; errno catches values past 64 bits.
    unsigned long long v = strtoull(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0')
        return false;
    *out = (uint64_t)v;
    return true;
}

// --serial-placeholder: the field's bytes in hex, two digits a byte.
static bool parse_hex_bytes(const char *text, uint8_t *out, int32_t capacity, int32_t *length)
{
    size_t n = strlen(text);
    // An empty text, an odd number of digits, or more bytes than the field holds is refused before
    // anything is written: 'ff00' gives two bytes, 'f00' is refused.
    if (n == 0 || n % 2 != 0 || n / 2 > (size_t)capacity)
        return false;
    for (size_t i = 0; i < n; i += 2) {
        // Each pair of digits is copied out and checked digit by digit, so strtoul reads exactly
        // one byte and cannot take a sign or a space; a bad pair found late leaves the earlier
        // bytes in out but *length unchanged.
        char pair[3] = {text[i], text[i + 1], '\0'};
        if (!isxdigit((unsigned char)pair[0]) || !isxdigit((unsigned char)pair[1]))
            return false;
        out[i / 2] = (uint8_t)strtoul(pair, NULL, 16);
    }
    *length = (int32_t)(n / 2);
    return true;
}

// --read's ADDRESS:LENGTH, each 0x hex or decimal: a range of 1 to READ_MAX_LENGTH bytes that
// ends inside the 32-bit address space.

static bool parse_read_range(const char *text, uint32_t *address, int32_t *length)
{
    const char *colon = strchr(text, ':');
    // Refuses a missing colon, an empty address or length, and a minus on either side, which
    // strtoull would otherwise accept and wrap.
    if (colon == NULL || colon == text || colon[1] == '\0' || text[0] == '-' || colon[1] == '-')
        return false;
    char *end = NULL;
    errno = 0;
    unsigned long long a = strtoull(text, &end, 0);
    // The address must end exactly at the colon and fit in 32 bits.
    if (errno != 0 || end != colon || a > 0xFFFFFFFFull)
        return false;
    errno = 0;
    unsigned long long n = strtoull(colon + 1, &end, 0);
    // The range must end at or below 2^32: 0xFFFFFFF0:16 ends exactly at the top and is taken,
    // 0xFFFFFFF0:17 is refused; both parts are bounded first, so the sum cannot overflow.
    if (errno != 0 || *end != '\0' || n < 1 || n > READ_MAX_LENGTH || a + n > 0x100000000ull)
        return false;
    *address = (uint32_t)a;
    *length = (int32_t)n;
    return true;
}

// Declared with PRINTF_FORMAT so that the arguments of every call are checked against its format.
static int refuse(const char *format, ...) PRINTF_FORMAT(1, 2);

// Returns -1 so that a caller can return refuse(...) as its own failure; every refusal ends with
// the pointer to --help.
static int refuse(const char *format, ...)
{
    fprintf(stderr, "firmware-update: ");
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fprintf(stderr, "\nTry '%s --help'.\n", program_name);
    return -1;
}

// A connection string, checked and kept (the argument it came from is then blanked).
static int take_connection(const char *text, const char *what, cli_options *o)
{
    // One static buffer, into which o->database points; a later call overwrites it, so only the
    // last connection string taken is kept.
    static char kept[CONNECTION_CAPACITY];
    char why[CONNECTION_REASON_CAPACITY];
    // The length is checked first, so a string is never cut short to fit.
    if (strlen(text) >= sizeof kept)
        return refuse("%s of at most %d bytes", what, (int)sizeof kept - 1);
    if (check_connection_string(text, why, sizeof why) != 0)
        return refuse("%s: %s", what, why);
    snprintf(kept, sizeof kept, "%s", text);
    o->database = kept;
    return 0;
}

void serial_source_of(const cli_options *o, serial_source *s)
{
    // Zeroed first, so without --serial-at every field is zero or null.
    memset(s, 0, sizeof *s);
    if (!o->serial_given)
        return;
    s->format = o->serial;
    s->address = o->serial_address;
    s->start = o->serial_start;
    s->end = o->serial_end;
    s->record_path = o->record_path;
    s->new_serial = o->serial_new;
    s->list_path = o->serials_path;
    s->lease = (uint32_t)o->serial_lease;
    s->database = o->database;
}

int parse_command_line(int argc, char **argv, cli_options *o)
{
    static const struct option longs[] = {
        {"image", required_argument, NULL, OPTION_IMAGE},
        {"no-image-check", no_argument, NULL, OPTION_NO_IMAGE_CHECK},
        {"flash-size", required_argument, NULL, OPTION_FLASH_SIZE},
        {"wait", required_argument, NULL, OPTION_WAIT},
        {"timeout", required_argument, NULL, OPTION_TIMEOUT},
        {"stall", required_argument, NULL, OPTION_STALL},
        {"retries", required_argument, NULL, OPTION_RETRIES},
        {"trace", no_argument, NULL, OPTION_TRACE},
        {"log", required_argument, NULL, OPTION_LOG},
        {"record", required_argument, NULL, OPTION_RECORD},
        {"json", no_argument, NULL, OPTION_JSON},
        {"database", required_argument, NULL, OPTION_DATABASE},
        {"send-records", required_argument, NULL, OPTION_SEND_RECORDS},
        {"continuous", no_argument, NULL, OPTION_CONTINUOUS},
        {"units", required_argument, NULL, OPTION_UNITS},
        {"read", required_argument, NULL, OPTION_READ},
        {"check", no_argument, NULL, OPTION_CHECK},
        {"unit-id-at", required_argument, NULL, OPTION_UNIT_ID_AT},
        {"serial-at", required_argument, NULL, OPTION_SERIAL_AT},
        {"serial-format", required_argument, NULL, OPTION_SERIAL_FORMAT},
        {"serial-placeholder", required_argument, NULL, OPTION_SERIAL_PLACEHOLDER},
        {"serial-start", required_argument, NULL, OPTION_SERIAL_START},
        {"serial-end", required_argument, NULL, OPTION_SERIAL_END},
        {"keep-serial", no_argument, NULL, OPTION_KEEP_SERIAL},
        {"serials", required_argument, NULL, OPTION_SERIALS},
        {"new-serial", no_argument, NULL, OPTION_NEW_SERIAL},
        {"serial-lease", required_argument, NULL, OPTION_SERIAL_LEASE},
        {"list", no_argument, NULL, OPTION_LIST},
        {"version", no_argument, NULL, OPTION_VERSION},
        {"help", no_argument, NULL, 'h'},
        {NULL, 0, NULL, 0},
    };
    // Every field starts at zero or null, then the defaults other than zero are set; zero in
    // wait_s, timeout_s, units and serial_lease means the option was not given, as the checks
    // after the loop rely on.
    memset(o, 0, sizeof *o);
    o->check_image = true;
    o->flash_size = FLASH_SIZE;
    o->stall_s = DEFAULT_STALL_S;
    // getopt prints its own message for an unknown option or a missing argument; the default case
    // only adds the --help hint.
    opterr = 1;
    bool stall_given = false;
    // Kept until the loop ends, so the serial options can come in any order: only then is the
    // format parsed and the placeholder's length compared with it.
    const char *serial_format_text = NULL, *placeholder_text = NULL;
    bool serial_end_given = false;
    int32_t placeholder_length = 0;
    int c;
    while ((c = getopt_long(argc, argv, "h", longs, NULL)) != -1) {
        switch (c) {
        case OPTION_IMAGE: o->image_path = optarg; break;
        case OPTION_NO_IMAGE_CHECK: o->check_image = false; break;
        case OPTION_FLASH_SIZE:
            if (!parse_flash_size(optarg, &o->flash_size))
                return refuse("--flash-size takes whole kilobytes from 1K to 16M, as 512K, 0x80000 or 1M, not '%s'",
                              optarg);
            break;
        case OPTION_WAIT:
            if (!parse_seconds(optarg, &o->wait_s))
                return refuse("--wait takes a number of seconds %s, not '%s'", SECONDS_RANGE, optarg);
            break;
        case OPTION_TIMEOUT:
            if (!parse_seconds(optarg, &o->timeout_s))
                return refuse("--timeout takes a number of seconds %s, not '%s'", SECONDS_RANGE, optarg);
            break;
        case OPTION_STALL:
            if (!parse_seconds(optarg, &o->stall_s))
                return refuse("--stall takes a number of seconds %s, not '%s'", SECONDS_RANGE, optarg);
            // Remembered so that --continuous does not replace a --stall given on the command
            // line.
            stall_given = true;
            break;
        case OPTION_RETRIES:
            if (!parse_count(optarg, MAX_RETRIES, &o->retries))
                return refuse("--retries takes a whole number from 0 to 1000, not '%s'", optarg);
            break;
        case OPTION_TRACE: o->trace = true; break;
        case OPTION_LOG: o->log_path = optarg; break;
        case OPTION_RECORD: o->record_path = optarg; break;
        case OPTION_JSON: o->json = true; break;
        case OPTION_DATABASE:
            if (take_connection(optarg, "--database takes an ODBC connection string", o) != 0)
                return -1;
            // The command's own argv, which its forks share: ps shows no password.
            blank_passwords(optarg);
            break;
        case OPTION_SEND_RECORDS: o->send_records = optarg; break;
        case OPTION_CONTINUOUS: o->continuous = true; break;
        case OPTION_UNITS:
            // Zero is refused because 0 stands for "no --units" in the check after the loop.
            if (!parse_count(optarg, MAX_UNITS, &o->units) || o->units == 0)
                return refuse("--units takes a whole number from 1 to %d, not '%s'", (int)MAX_UNITS, optarg);
            break;
        case OPTION_READ:
            // --read and --check refuse each other in either order; when --read is given twice,
            // the last range is kept.
            if (o->mode == MODE_CHECK)
                return refuse("--read and --check are two things: give one");
            if (!parse_read_range(optarg, &o->read_address, &o->read_length))
                return refuse("--read takes ADDRESS:LENGTH, a 32-bit address and 1 to %d bytes, 0x hex or decimal, "
                              "as 0x1FFF7A10:12, not '%s'",
                              (int)READ_MAX_LENGTH, optarg);
            o->mode = MODE_READ;
            break;
        case OPTION_CHECK:
            if (o->mode == MODE_READ)
                return refuse("--read and --check are two things: give one");
            o->mode = MODE_CHECK;
            break;
        case OPTION_UNIT_ID_AT:
            // Parsed as a read range, then held to UNIT_ID_MAX_LENGTH bytes.
            if (!parse_read_range(optarg, &o->unit_id_address, &o->unit_id_length) ||
                o->unit_id_length > UNIT_ID_MAX_LENGTH)
                return refuse("--unit-id-at takes ADDRESS:LENGTH, a 32-bit address and 1 to %d bytes, 0x hex or "
                              "decimal, as 0x1FFF7A10:12, not '%s'",
                              (int)UNIT_ID_MAX_LENGTH, optarg);
            break;
        case OPTION_SERIAL_AT: {
            uint64_t a = 0;
            // parse_u64 reads 64 bits, so an address past 32 bits is refused here.
            if (!parse_u64(optarg, &a) || a > 0xFFFFFFFFu)
                return refuse("--serial-at takes a 32-bit address, 0x hex or decimal, as 0x08004400, not '%s'", optarg);
            o->serial_given = true;
            o->serial_address = (uint32_t)a;
            break;
        }
        case OPTION_SERIAL_FORMAT: serial_format_text = optarg; break;
        case OPTION_SERIAL_PLACEHOLDER:
            if (!parse_hex_bytes(optarg, o->serial_placeholder, SERIAL_FIELD_MAX, &placeholder_length))
                return refuse("--serial-placeholder takes the field's bytes in hex, two digits a byte (as "
                              "534e3f3f), not '%s'",
                              optarg);
            placeholder_text = optarg;
            o->serial_placeholder_given = true;
            break;
        case OPTION_SERIAL_START:
            if (!parse_u64(optarg, &o->serial_start))
                return refuse("--serial-start takes a whole number, not '%s'", optarg);
            o->serial_start_given = true;
            break;
        case OPTION_SERIAL_END:
            if (!parse_u64(optarg, &o->serial_end))
                return refuse("--serial-end takes a whole number, not '%s'", optarg);
            serial_end_given = true;
            break;
        // When both --keep-serial and --new-serial are given, the last one wins; without either,
        // the memset leaves keeping as the default.
        case OPTION_KEEP_SERIAL: o->serial_new = false; break;
        case OPTION_SERIALS: o->serials_path = optarg; break;
        case OPTION_NEW_SERIAL: o->serial_new = true; break;
        case OPTION_SERIAL_LEASE:
            // Zero is refused because 0 means no lease in the checks below.
            if (!parse_count(optarg, SERIAL_LEASE_MOST, &o->serial_lease) || o->serial_lease == 0)
                return refuse("--serial-lease takes how many numbers a lease holds, 1 to %d, not '%s'",
                              (int)SERIAL_LEASE_MOST, optarg);
            break;
        case OPTION_LIST: o->list = true; break;
        case OPTION_VERSION: o->version = true; break;
        case 'h': o->help = true; break;
        default:
            // getopt has said what is wrong.
            fprintf(stderr, "Try '%s --help'.\n", program_name);
            return -1;
        }
    }
    // --help and --version return before any combination is checked, so they work whatever else is
    // given.
    if (o->help || o->version)
        return 0;
    // --database wins; the environment's is taken only when it is absent.
    const char *from_environment = getenv(DATABASE_VARIABLE);
    // An empty variable counts as absent; a bad one refuses the command just as a bad --database
    // does.
    if (o->database == NULL && from_environment != NULL && from_environment[0] != '\0' &&
        take_connection(from_environment, DATABASE_VARIABLE " holds no ODBC connection string", o) != 0)
        return -1;
    // From here on, only combinations are checked; every value has already been parsed.
    if (o->units != 0 && !o->continuous)
        return refuse("--units counts the units of --continuous");
    // A bench waits for its units for ever, and its updates end unit by unit.
    if (o->unit_id_length != 0 && !o->continuous)
        return refuse("--unit-id-at tells the units of --continuous apart");
    if (o->continuous && o->wait_s != 0)
        return refuse("--wait does not go with --continuous, which waits for the next unit for ever");
    if (o->continuous && o->timeout_s != 0)
        return refuse("--timeout does not go with --continuous (--stall limits each unit)");
    // A bench uses its own stall default unless --stall was given.
    if (o->continuous && !stall_given)
        o->stall_s = CONTINUOUS_STALL_S;
    // A read writes nothing: there is no image to send, and no unit updated to record.
    if (o->mode == MODE_READ && o->image_path != NULL)
        return refuse("--read reads the unit: it takes no --image");
    if (o->mode == MODE_READ && (o->record_path != NULL || o->database != NULL))
        return refuse("--read updates nothing to record: it takes no --record or --database");
    if (o->mode == MODE_READ && o->continuous)
        return refuse("--read reads one unit a port: it does not go with --continuous");
    // Any one serial option brings in all of the serial checks, so a stray --serial-end given
    // alone is refused instead of ignored.
    if (o->serial_given || serial_format_text != NULL || o->serial_start_given || serial_end_given ||
        o->serial_placeholder_given || o->serials_path != NULL || o->serial_lease != 0) {
        if (!o->serial_given || serial_format_text == NULL)
            return refuse("a unit's serial needs both --serial-at ADDRESS and --serial-format FORMAT");
        char why[SERIAL_REASON_CAPACITY];
        // Parsed only now, once every option has been read.
        if (!parse_serial_format(serial_format_text, &o->serial, why, sizeof why))
            return refuse("--serial-format: %s", why);
        if (o->mode != MODE_UPDATE)
            return refuse("--%s writes nothing: it takes no serial", o->mode == MODE_READ ? "read" : "check");
        // The two sides are equal when both or neither of --serial-start and --serials are given,
        // and either case is refused.
        if (o->serial_start_given == (o->serials_path != NULL))
            return refuse("--serial-at needs the serials to write: --serial-start N (and --serial-end M), or "
                          "--serials FILE, one of them");
        if (o->serials_path != NULL && serial_end_given)
            return refuse("--serial-end bounds --serial-start's numbers: a list ends with its last line");
        if (o->record_path == NULL && o->database == NULL)
            return refuse("--%s keeps its place beside the record file, under its lock: give --record FILE",
                          o->serials_path != NULL ? "serials" : "serial-start");
        if (o->serial_lease != 0 && o->serials_path != NULL)
            return refuse("--serial-lease leases numbers from --serial-start, not from a list: give "
                          "--serials FILE or --serial-lease N, not both");
        if (o->serial_lease != 0 && o->database == NULL)
            return refuse("--serial-lease takes its numbers from the plant database: give --database CONN (or %s)",
                          DATABASE_VARIABLE);
        if (o->serial_placeholder_given && placeholder_length != o->serial.length)
            return refuse("--serial-placeholder '%s' is %d bytes; the field of %s is %d", placeholder_text,
                          (int)placeholder_length, serial_format_text, (int)o->serial.length);
        // Without --serial-end, the last number is the largest the format can hold; an explicit
        // end past that is refused just below.
        uint64_t most = serial_format_max(&o->serial);
        if (!serial_end_given)
            o->serial_end = most;
        if (o->serial_end < o->serial_start)
            return refuse("--serial-end %llu is before --serial-start %llu", (unsigned long long)o->serial_end,
                          (unsigned long long)o->serial_start);
        if (o->serial_end > most)
            return refuse("the serial number %llu does not fit %s (at most %llu)",
                          (unsigned long long)o->serial_end, serial_format_text, (unsigned long long)most);
    }
    // Everything left after the options is a port.
    int ports = argc - optind;
    if (o->send_records != NULL && o->database == NULL)
        return refuse("--send-records sends to the database of --database CONNECTION (or %s)", DATABASE_VARIABLE);
    // --send-records and --list return here, before the port count is checked, and refuse any
    // ports given with them.
    if (o->send_records != NULL)
        return ports == 0 ? 0 : refuse("--send-records takes no ports");
    if (o->list)
        return ports == 0 ? 0 : refuse("--list takes no ports");
    if (ports == 0)
        return refuse("no PORT given (%s --list shows the ports present)", program_name);
    if (ports > MAX_PORTS)
        return refuse("too many ports: %d at most", (int)MAX_PORTS);
    // The ports point into argv, which must outlive the options.
    for (int i = 0; i < ports; i++)
        o->ports[o->port_count++] = argv[optind + i];
    return 0;
}

static bool same_file(const file_id *a, const file_id *b)
{
    // The same device and node mean the same file, whatever path reached it.
    return a->device == b->device && a->node == b->node;
}

// Whether two output paths name one file, made yet or not: a file not made yet is its folder,
// told by its identity as a file is (".\x.log" and "x.log" are in one folder), and its name,
// compared as the system compares names ("X.LOG" is "x.log" on Windows).
static bool same_output(const char *a, const char *b)
{
    file_id ia, ib;
    bool has_a = identify_file(a, &ia), has_b = identify_file(b, &ib);
    // When either path exists, both must exist and be one file; a file that exists and one not
    // made yet are different.
    if (has_a || has_b)
        return has_a && has_b && same_file(&ia, &ib);
    char folder_a[FULL_PATH_CAPACITY], folder_b[FULL_PATH_CAPACITY];
    const char *name_a = last_separator(a), *name_b = last_separator(b);
    // The folder keeps its trailing separator, and a bare name's folder is '.': 'logs/x.log' gives
    // 'logs/' and 'x.log', while 'x.log' gives '.' and 'x.log'.
    snprintf(folder_a, sizeof folder_a, "%.*s", name_a != NULL ? (int)(name_a - a) + 1 : 1, name_a != NULL ? a : ".");
    snprintf(folder_b, sizeof folder_b, "%.*s", name_b != NULL ? (int)(name_b - b) + 1 : 1, name_b != NULL ? b : ".");
    name_a = name_a != NULL ? name_a + 1 : a;
    name_b = name_b != NULL ? name_b + 1 : b;
    // The names are compared first; a folder that cannot be identified makes the two paths
    // different.
    return same_file_name(name_a, name_b) && identify_file(folder_a, &ia) && identify_file(folder_b, &ib) &&
           same_file(&ia, &ib);
}

// A log or record (`what`) that is the image or a port.
static int check_output(const cli_options *o, const char *what, const char *path, const file_id *ports,
                        const bool *found)
{
    file_id out;
    // An output that does not exist yet cannot be the image or a port, so nothing is refused.
    if (path == NULL || !identify_file(path, &out))
        return 0;
    file_id image;
    if (o->image_path != NULL && identify_file(o->image_path, &image) && same_file(&out, &image))
        return refuse("the %s %s is the image %s: writing it would destroy the image", what, path, o->image_path);
    // Only the ports that were identified are compared.
    for (int i = 0; i < o->port_count; i++)
        if (found[i] && same_file(&out, &ports[i]))
            return refuse("the %s %s is the port %s", what, path, o->ports[i]);
    return 0;
}

int check_paths(const cli_options *o)
{
    // Static for its size; each call fills every entry it uses before reading it.
    static file_id ports[MAX_PORTS];
    bool found[MAX_PORTS];
    char why[PORT_TEXT_CAPACITY];
    // Every port's name is checked before any port is looked up as a file.
    for (int i = 0; i < o->port_count; i++)
        if (!port_name_usable(o->ports[i], why, sizeof why))
            return refuse("%s", why);
    for (int i = 0; i < o->port_count; i++) {
        // A port that cannot be looked at is reported by its own process when it tries to open it.
        // One that is not there has no identity: the same name (folder and all) is the same port.
        found[i] = identify_file(o->ports[i], &ports[i]);
        // Two identified ports are compared by identity; otherwise by their text or through
        // same_output, so the same name given twice is refused even for a port that is not there.
        for (int k = 0; k < i; k++)
            if (found[i] && found[k] ? same_file(&ports[i], &ports[k])
                                     : strcmp(o->ports[i], o->ports[k]) == 0 || same_output(o->ports[i], o->ports[k]))
                return refuse("%s and %s are the same port", o->ports[k], o->ports[i]);
    }
    if (check_output(o, "log", o->log_path, ports, found) != 0 ||
        check_output(o, "record", o->record_path, ports, found) != 0)
        return -1;
    // The log and the record are compared even when neither exists yet, through same_output.
    if (o->log_path != NULL && o->record_path != NULL && same_output(o->log_path, o->record_path))
        return refuse("the record %s is the log %s: give each a file of its own", o->record_path, o->log_path);
    return 0;
}
