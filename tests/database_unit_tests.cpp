// The plant database's parts that need no server: the connection string's shape, a record
// file's line read back into the table's columns, the sender's notices cut into lines, the
// sent mark's check against the file it belongs to, the machine's identity as read, and the
// schema's upgrades.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "connection_string.h"
#include "fixture_line.h"
#include "fixture_rows.h"
#include "machine_identity.h"
#include "schema_upgrade.h"
#include "sender_clock.h"
#include "record_id.h"
#include "record_line.h"
#include "record_time.h"
#include "sender_notices.h"
#include "sent_mark.h"

namespace {

// One row of the connection-string table. The name becomes the test's name, the text is what gets
// checked, and the refusal is the text the reason must begin with.
struct connection_case {
    const char *name;
    const char *text;
    const char *refusal; // null: accepted
};

class ConnectionString : public testing::TestWithParam<connection_case> {};

// check_connection_string returns 0 when it accepts and -1 when it refuses. For a refusal,
// rfind(prefix, 0) == 0 only tests that the reason starts with the row's words, so the checker may
// add more after them.
TEST_P(ConnectionString, IsAcceptedOrRefusedWithWhere)
{
    const connection_case &c = GetParam();
    char reason[CONNECTION_REASON_CAPACITY];
    int result = check_connection_string(c.text, reason, sizeof reason);
    if (c.refusal == nullptr) {
        EXPECT_EQ(result, 0) << reason;
    } else {
        EXPECT_EQ(result, -1);
        EXPECT_EQ(std::string(reason).rfind(c.refusal, 0), 0u) << reason;
    }
}

// Character positions count from 1. In "DSN=plant;Server" the 'S' is the 11th character, and in
// "DSN=pl{ant" the '{' is the 7th. The doubled '}' row is accepted: if the first '}' had ended the
// value, "b;c}" would be text after the brace and the row would be refused.
const connection_case CONNECTION_CASES[] = {
    {"Dsn", "DSN=plant", nullptr},
    {"DriverInBraces", "Driver={PostgreSQL Unicode};Server=db.plant;Port=5432;Database=records;Uid=bench;Pwd=x",
     nullptr},
    {"TrailingSemicolon", "DSN=plant;", nullptr},
    {"BraceInsideBraces", "DSN=plant;Pwd={a}}b;c}", nullptr},
    {"Empty", "", "an empty connection string"},
    {"OnlySemicolons", " ; ;", "an empty connection string"},
    {"UnclosedBrace", "Driver={PostgreSQL Unicode;Server=x", "the brace at character 8 is never closed"},
    {"NoEquals", "DSN=plant;Server", "the part 'Server' at character 11 has no '='"},
    {"NoKey", "=plant", "the part at character 1 has no key"},
    {"BraceInsideAValue", "DSN=pl{ant", "a brace at character 7 inside a value"},
    {"TextAfterBrace", "Driver={x}y;DSN=a", "text after the closing brace"},
    // An unbraced ';' in a password: the rest of the password is not shown.
    {"PasswordSplitBySemicolon", "Uid=a;Pwd=Secret1;Secret2x",
     "the part at character 19 has no '=': parts are KEY=VALUE, and a value with ';' goes in braces"},
};

// The row's name field becomes the test's name, so each name must be unique and made only of
// letters, digits and underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(Rows, ConnectionString, testing::ValuesIn(CONNECTION_CASES),
                         [](const testing::TestParamInfo<connection_case> &i) { return std::string(i.param.name); });

// Each password value becomes "***", whether it is braced ("{a;b}") or not and whatever the key's
// case ("PWD", "password"). The rest is kept as written, the empty part in ";;" included.
TEST(ConnectionStringForMessages, HidesEveryPassword)
{
    char out[256];
    connection_without_password("Driver={PostgreSQL Unicode};Uid=bench;PWD={a;b};Server=x", out, sizeof out);
    EXPECT_STREQ(out, "Driver={PostgreSQL Unicode};Uid=bench;PWD=***;Server=x");
    connection_without_password("DSN=plant;;password=secret", out, sizeof out);
    EXPECT_STREQ(out, "DSN=plant;;password=***");
}

// The command's argv after it took the connection: what ps shows has no password.
TEST(ConnectionStringForArguments, BlanksEveryPasswordInPlace)
{
    // Blanking works in place and keeps the length. Each character of a value becomes 'x' and the
    // braces stay: "{a;b}" (5 characters) becomes "{xxx}" and "secret" (6) becomes "xxxxxx". The
    // string therefore covers the same bytes it covered before.
    char text[] = "Driver={PostgreSQL Unicode};PWD={a;b};Uid=bench;password=secret;Server=x";
    blank_passwords(text);
    EXPECT_STREQ(text, "Driver={PostgreSQL Unicode};PWD={xxx};Uid=bench;password=xxxxxx;Server=x");
}

// A driver's message and the connection string it came with. hide_passwords must replace every
// copy of that connection's password in the message.
struct hide_case {
    const char *name;
    const char *connection;
    const char *message; // a driver's words, say
    const char *shown;
};

class HidePasswords : public testing::TestWithParam<hide_case> {};

// The message is copied into a 64-byte buffer, and that buffer's size is the capacity
// hide_passwords may fill. The capacity rows below rely on this 64.
TEST_P(HidePasswords, TakesEveryCopyOut)
{
    const hide_case &c = GetParam();
    char text[64];
    snprintf(text, sizeof text, "%s", c.message);
    hide_passwords(c.connection, text, sizeof text);
    EXPECT_STREQ(text, c.shown);
}

// Adjacent copies are each masked ("ab12ab12" becomes "******"). A braced password is found both
// with its braces and bare. An empty password masks nothing, and a malformed part after the
// password does not stop it being found. When "***" would not fit, the text ends before the copy,
// so no character of the password stays.
const hide_case HIDE_CASES[] = {
    {"Plain", "DSN=plant;Pwd=secret", "login for secret failed", "login for *** failed"},
    {"EveryCopy", "DSN=plant;PWD=ab12", "ab12 ab12ab12", "*** ******"},
    {"PasswordKey", "Uid=u;password=hunter2;Server=x", "password hunter2 refused", "password *** refused"},
    {"BracedWithItsBraces", "Pwd={a;b};DSN=x", "given {a;b} or a;b", "given *** or ***"},
    {"ShortOneGrowsWithinCapacity", "Pwd=x", "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
     "***************************************************************"},
    {"NoRoomForTheMarkCutsBeforeIt", "Pwd=q", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaq", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
    {"NoPassword", "DSN=plant;Uid=bench", "could not connect", "could not connect"},
    {"EmptyPassword", "DSN=plant;Pwd=", "could not connect", "could not connect"},
    {"MalformedAfterIt", "Pwd=abc;Server", "abc here", "*** here"},
};

INSTANTIATE_TEST_SUITE_P(Rows, HidePasswords, testing::ValuesIn(HIDE_CASES),
                         [](const testing::TestParamInfo<hide_case> &i) { return std::string(i.param.name); });

const char RECORD[] =
    "{\"schema\": 1, \"record_id\": \"0123456789abcdef0123456789abcdef\", \"time\": \"2026-01-31T12:00:00.123Z\", "
    "\"host\": \"bench1\", \"port\": \"/dev/ttyUSB0\", \"port_by_id\": null, \"usb_vendor\": null, "
    "\"usb_product\": null, \"usb_serial\": \"FT\\u00fc1\", \"image\": \"built-in\", \"image_bytes\": 5120, "
    "\"image_sha256\": \"ab\", \"image_crc\": \"0x1234\", \"tool_version\": \"1.0.0\", \"unit\": 3, "
    "\"attempts\": 1, \"outcome\": \"verified\", \"exit_code\": 0, \"message\": \"a \\\"quoted\\\" word\", "
    "\"bytes\": 5120, \"seconds\": 1.500, \"bytes_per_second\": 3413, \"device_crc\": \"0x1234\"}";

// Linear search of RECORD_COLUMNS by name; -1 when no column has that name.
static int column(const char *name)
{
    for (int i = 0; i < RECORD_COLUMN_COUNT; i++)
        if (strcmp(RECORD_COLUMNS[i].name, name) == 0)
            return i;
    return -1;
}

TEST(RecordLine, GivesEachFieldDecodedAndTheLineItsOwnId)
{
    // Static, so the 4096 bytes are not on the stack. `used` starts at 0 and grows with each parse
    // that succeeds.
    static char arena[4096];
    size_t used = 0;
    record_row row;
    char reason[LINE_REASON_CAPACITY];
    ASSERT_EQ(parse_record_line(RECORD, strlen(RECORD), &row, arena, sizeof arena, &used, reason, sizeof reason),
              LINE_RECORD)
        << reason;
    EXPECT_STREQ(row.record_id, "0123456789abcdef0123456789abcdef");
    EXPECT_STREQ(row.values[column("usb_serial")], "FT\xc3\xbc" "1");
    EXPECT_STREQ(row.values[column("message")], "a \"quoted\" word");
    EXPECT_STREQ(row.values[column("seconds")], "1.500");
    EXPECT_STREQ(row.values[column("unit")], "3");
    EXPECT_EQ(row.values[column("port_by_id")], nullptr);
}

// A record from a bench before machine ids goes in with none; a newer one with its own.
TEST(RecordLine, TakesTheMachineIdAndAnOlderRecordHasNone)
{
    std::string newer = RECORD;
    // replace with a length of 0 inserts the machine_id field just before "port", which keeps the
    // object valid JSON.
    newer.replace(newer.find("\"port\""), 0, "\"machine_id\": \"3d1219c7c4c5404aaa1f6d2a48adfda4\", ");
    static char arena[4096];
    size_t used = 0;
    record_row older_row, newer_row;
    char reason[LINE_REASON_CAPACITY];
    ASSERT_EQ(parse_record_line(RECORD, strlen(RECORD), &older_row, arena, sizeof arena, &used, reason, sizeof reason),
              LINE_RECORD)
        << reason;
    // Both parses share one arena and one `used`, so the second row's strings go after the first
    // row's and older_row stays readable.
    ASSERT_EQ(parse_record_line(newer.data(), newer.size(), &newer_row, arena, sizeof arena, &used, reason,
                                sizeof reason),
              LINE_RECORD)
        << reason;
    // A field that is absent reads back as null, the same as an explicit null.
    EXPECT_EQ(older_row.values[column("machine_id")], nullptr);
    EXPECT_STREQ(newer_row.values[column("machine_id")], "3d1219c7c4c5404aaa1f6d2a48adfda4");
}

TEST(RecordLine, WithoutAnIdGetsOneDerivedFromItsBytes)
{
    std::string older = RECORD;
    // The trailing ", " is erased along with the field, so the object stays well formed.
    older.erase(older.find("\"record_id\""), strlen("\"record_id\": \"0123456789abcdef0123456789abcdef\", "));
    static char arena[4096];
    size_t used = 0;
    record_row first, second;
    char reason[LINE_REASON_CAPACITY];
    ASSERT_EQ(parse_record_line(older.data(), older.size(), &first, arena, sizeof arena, &used, reason, sizeof reason),
              LINE_RECORD)
        << reason;
    ASSERT_EQ(parse_record_line(older.data(), older.size(), &second, arena, sizeof arena, &used, reason,
                                sizeof reason),
              LINE_RECORD);
    // The derived id passes is_record_id, and parsing the same bytes twice gives the same id. The
    // id therefore depends on the line alone.
    EXPECT_TRUE(is_record_id(first.record_id, strlen(first.record_id)));
    EXPECT_STREQ(first.record_id, second.record_id);
}

// A refusal row: the first copy of `from` in RECORD is replaced by `to`, and the reason must begin
// with `refusal`.
struct line_case {
    const char *name;
    std::string from; // replaced in RECORD by `to`
    std::string to;
    const char *refusal;
};

class RecordLineRefusal : public testing::TestWithParam<line_case> {};

TEST_P(RecordLineRefusal, IsNotARecord)
{
    const line_case &c = GetParam();
    std::string line = RECORD;
    size_t at = line.find(c.from);
    // A row whose `from` is not in RECORD fails here instead of testing the unchanged, valid line.
    ASSERT_NE(at, std::string::npos);
    line.replace(at, c.from.size(), c.to);
    static char arena[4096];
    size_t used = 0;
    record_row row;
    char reason[LINE_REASON_CAPACITY] = "";
    EXPECT_EQ(parse_record_line(line.data(), line.size(), &row, arena, sizeof arena, &used, reason, sizeof reason),
              LINE_NOT_RECORD);
    EXPECT_EQ(std::string(reason).rfind(c.refusal, 0), 0u) << reason;
    // A refused line takes nothing from the arena, even when it fails after some fields were
    // already decoded.
    EXPECT_EQ(used, 0u);
}

const line_case LINE_CASES[] = {
    {"NotJson", RECORD, "this is not JSON", "not a JSON object"},
    {"TornLine", "\"device_crc\": \"0x1234\"}", "\"device_cr", "a string never closed"},
    {"NoClosingBrace", "\"0x1234\"}", "\"0x1234\"", "',' or '}' expected"},
    {"TextAfter", "\"0x1234\"}", "\"0x1234\"} x", "text after the object"},
    {"Nested", "\"image\": \"built-in\"", "\"image\": {\"a\": 1}", "a nested value"},
    {"MissingField", "\"outcome\": \"verified\", ", "", "no field outcome"},
    {"TimeNotUtc", "12:00:00.123Z", "12:00:00.123+01:00", "the field time is not a UTC time"},
    {"TimeFinerThanTheDatabaseKeeps", "12:00:00.123Z", "12:00:00.1234567Z", "the field time is not a UTC time"},
    {"UnitNotWhole", "\"unit\": 3", "\"unit\": 3.5", "the field unit is not a whole number"},
    {"HostNull", "\"host\": \"bench1\"", "\"host\": null", "the field host is not a string"},
    {"BadId", "0123456789abcdef0123456789abcdef", "0123456789ABCDEF0123456789ABCDEF", "record_id is not"},
    {"ZeroCharacter", "bench1", "bench\\u0000", "a \\u0000 escape"},
    {"LoneSurrogate", "bench1", "bench\\ud800", "a lone surrogate"},
    {"NotUtf8", "bench1", "bench\xff", "a byte that is not UTF-8"},
    {"FieldTwice", "\"unit\": 3", "\"unit\": 3, \"unit\": 4", "a field given twice"},
};

INSTANTIATE_TEST_SUITE_P(Rows, RecordLineRefusal, testing::ValuesIn(LINE_CASES),
                         [](const testing::TestParamInfo<line_case> &i) { return std::string(i.param.name); });

// One batch of bytes from the sender, and the lines take_notice must hand back from them at the
// given capacity.
struct notice_case {
    const char *name;
    const char *bytes; // what the sender wrote
    bool flush;        // the sender has ended
    size_t capacity;   // the caller's line
    const char *lines[3]; // the lines taken, in order (the rest null)
    size_t left;       // bytes still in the buffer after
};

class SenderNotices : public testing::TestWithParam<notice_case> {};

// notice_room gives where the next bytes go and how many fit. The test writes there and sets
// `used` itself, as a reader would after a read. After the listed lines, one more take_notice must
// return false and leave exactly `left` bytes waiting.
TEST_P(SenderNotices, ComeOutWholeLineByLine)
{
    const notice_case &c = GetParam();
    // Static, so the buffer keeps its bytes from one row to the next. `used` is reset to 0 for
    // that reason.
    static notice_buffer b;
    b.used = 0;
    size_t room = 0;
    char *at = notice_room(&b, &room);
    size_t n = strlen(c.bytes);
    ASSERT_LE(n, room);
    memcpy(at, c.bytes, n);
    b.used = n;
    char line[64];
    for (const char *want : c.lines) {
        if (want == nullptr)
            break;
        ASSERT_TRUE(take_notice(&b, c.flush, line, c.capacity));
        EXPECT_STREQ(line, want);
    }
    EXPECT_FALSE(take_notice(&b, c.flush, line, c.capacity));
    EXPECT_EQ(b.used, c.left);
}

// An unfinished line is held back ("datab", 5 bytes) until flush, which then gives it up. "\r\n"
// and "\n" both end a line and neither is kept. With a capacity of 5, each piece is 4 characters
// plus its terminator: "abcd", "efgh", "ij". An empty buffer gives no line, not an empty one.
const notice_case NOTICE_CASES[] = {
    {"TwoLines", "database: a\ndatabase: b\n", false, 64, {"database: a", "database: b", nullptr}, 0},
    {"WindowsLineEnds", "database: a\r\n", false, 64, {"database: a", nullptr, nullptr}, 0},
    {"HalfALineWaits", "database: a\ndatab", false, 64, {"database: a", nullptr, nullptr}, 5},
    {"HalfALineAtTheEnd", "datab", true, 64, {"datab", nullptr, nullptr}, 0},
    {"LongerThanTheCaller", "abcdefghij\n", false, 5, {"abcd", "efgh", "ij"}, 0},
    {"Nothing", "", true, 64, {nullptr, nullptr, nullptr}, 0},
};

INSTANTIATE_TEST_SUITE_P(Rows, SenderNotices, testing::ValuesIn(NOTICE_CASES),
                         [](const testing::TestParamInfo<notice_case> &i) { return std::string(i.param.name); });


// A fixture_row with every field set. The memset zeroes the whole struct, so each array's unused
// bytes are zero. Tests change single fields of this row.
fixture_row sample_fixture(void)
{
    fixture_row r;
    memset(&r, 0, sizeof r);
    snprintf(r.host, sizeof r.host, "bench-1");
    snprintf(r.machine_id, sizeof r.machine_id, "3d1219c7c4c5404aaa1f6d2a48adfda4");
    snprintf(r.port, sizeof r.port, "/dev/ttyUSB0");
    snprintf(r.port_by_id, sizeof r.port_by_id, "/dev/serial/by-id/usb-FTDI_FT232R_A1B2C3-if00-port0");
    snprintf(r.usb_serial, sizeof r.usb_serial, "A1B2C3");
    snprintf(r.state, sizeof r.state, "updating");
    r.block = 12;
    r.blocks = 121;
    r.unit = 7;
    snprintf(r.last_outcome, sizeof r.last_outcome, "verify failed");
    snprintf(r.changed, sizeof r.changed, "2026-12-13T09:40:00.123Z");
    return r;
}

// Field-by-field comparison, with strings compared by content.
void expect_same_fixture(const fixture_row &a, const fixture_row &b)
{
    EXPECT_STREQ(a.host, b.host);
    EXPECT_STREQ(a.machine_id, b.machine_id);
    EXPECT_STREQ(a.port, b.port);
    EXPECT_STREQ(a.port_by_id, b.port_by_id);
    EXPECT_STREQ(a.usb_serial, b.usb_serial);
    EXPECT_STREQ(a.state, b.state);
    EXPECT_EQ(a.block, b.block);
    EXPECT_EQ(a.blocks, b.blocks);
    EXPECT_EQ(a.unit, b.unit);
    EXPECT_STREQ(a.last_outcome, b.last_outcome);
    EXPECT_STREQ(a.changed, b.changed);
}

struct fixture_round_case {
    const char *name;
    const char *port;
    const char *state;
    int32_t block, blocks;
};

class FixtureLine : public testing::TestWithParam<fixture_round_case> {};

// format_fixture_line returns the length of one line that ends in '\n'. The memchr over all but
// the last byte proves no other '\n', even when the port holds one, so names are escaped. The line
// without its '\n' must parse back to equal fields.
TEST_P(FixtureLine, ComesBackAsItWentWhateverThePortIsCalled)
{
    const fixture_round_case &c = GetParam();
    fixture_row sent = sample_fixture();
    snprintf(sent.port, sizeof sent.port, "%s", c.port);
    snprintf(sent.state, sizeof sent.state, "%s", c.state);
    sent.block = c.block;
    sent.blocks = c.blocks;
    char line[FIXTURE_LINE_CAPACITY];
    size_t length = format_fixture_line(&sent, line, sizeof line);
    ASSERT_GT(length, 0u);
    ASSERT_EQ(line[length - 1], '\n');
    EXPECT_EQ(memchr(line, '\n', length - 1), nullptr); // one line, whatever the name holds
    fixture_row got;
    char why[FIXTURE_REASON_CAPACITY] = "";
    ASSERT_EQ(parse_fixture_line(line, length - 1, &got, why, sizeof why), FIXTURE_LINE_ROW) << why;
    expect_same_fixture(got, sent);
}

// "%41" in a port must come back as those three characters, so the escaping escapes its own '%'. A
// block and blocks of -1 stand for none.
const fixture_round_case FIXTURE_ROUND_CASES[] = {
    {"Updating", "/dev/ttyUSB0", "updating", 12, 121},
    {"WaitingHasNoBlock", "/dev/ttyUSB0", "waiting", -1, -1},
    {"TabNewlinePercentInTheName", "/tmp/a\tb\nc%41\r", "failed", -1, -1},
    {"WindowsPort", "\\\\.\\COM12", "adapter lost", -1, -1},
    {"Utf8Name", "/dev/\xe4\xb8\xb2\xe5\x8f\xa3", "stopped", -1, -1},
};

INSTANTIATE_TEST_SUITE_P(Rows, FixtureLine, testing::ValuesIn(FIXTURE_ROUND_CASES),
                         [](const testing::TestParamInfo<fixture_round_case> &i) { return std::string(i.param.name); });

// The expected text shows the 12 tab-separated fields in order: fixture, host, machine id, port,
// port by id, USB serial, state, block, blocks, unit, last outcome, changed. An empty string and a
// block of -1 are written as empty fields, but a unit of 0 is written as "0".
TEST(FixtureLineOfNulls, KeepsEachNullANull)
{
    fixture_row sent = sample_fixture();
    sent.machine_id[0] = sent.port_by_id[0] = sent.usb_serial[0] = sent.last_outcome[0] = '\0';
    sent.block = sent.blocks = -1;
    sent.unit = 0;
    char line[FIXTURE_LINE_CAPACITY];
    size_t length = format_fixture_line(&sent, line, sizeof line);
    EXPECT_STREQ(line, "fixture\tbench-1\t\t/dev/ttyUSB0\t\t\tupdating\t\t\t0\t\t2026-12-13T09:40:00.123Z\n");
    fixture_row got;
    char why[FIXTURE_REASON_CAPACITY];
    ASSERT_EQ(parse_fixture_line(line, length - 1, &got, why, sizeof why), FIXTURE_LINE_ROW) << why;
    expect_same_fixture(got, sent);
}

struct fixture_refusal_case {
    const char *name;
    std::string line; // without its line end
    const char *refusal;
};

class FixtureLineRefusal : public testing::TestWithParam<fixture_refusal_case> {};

// Every refused line gives FIXTURE_LINE_REFUSED and a reason that starts with the row's words.
TEST_P(FixtureLineRefusal, IsDroppedWithWhy)
{
    const fixture_refusal_case &c = GetParam();
    fixture_row row;
    char why[FIXTURE_REASON_CAPACITY] = "";
    EXPECT_EQ(parse_fixture_line(c.line.data(), c.line.size(), &row, why, sizeof why), FIXTURE_LINE_REFUSED);
    EXPECT_EQ(std::string(why).rfind(c.refusal, 0), 0u) << why;
}

// A valid line with block 3, blocks 5 and unit 1, so "\t3\t", "\t5\t" and "\t1\t" each first match
// one field.
const std::string GOOD =
    "fixture\tbench-1\t3d1219c7c4c5404aaa1f6d2a48adfda4\t/dev/ttyUSB0\t\t\tupdating\t3\t5\t1\t\t"
    "2026-12-13T09:40:00.123Z";

// Only the first copy of `from` is replaced.
std::string good_with(const std::string &from, const std::string &to)
{
    std::string line = GOOD;
    line.replace(line.find(from), from.size(), to);
    return line;
}

// An empty line counts as 1 field, since it has no tab, and dropping one tab gives 11. Past 12
// fields the reason gives no count. 99999999999 does not fit in the int32_t fields. Replacing
// "\t5\t" leaves block 3 with no blocks. A negative or empty unit is refused even though empty
// block fields are allowed.
const fixture_refusal_case FIXTURE_REFUSAL_CASES[] = {
    {"Empty", "", "1 fields, not 12"},
    {"TooFewFields", good_with("\t2026", "2026"), "11 fields, not 12"},
    {"TooManyFields", GOOD + "\tx", "more than 12 fields"},
    {"NotAFixture", good_with("fixture", "fixtures"), "not a fixture's line"},
    {"NoHost", good_with("bench-1", ""), "no host"},
    {"NoPort", good_with("/dev/ttyUSB0", ""), "no port"},
    {"MachineIdNotHex", good_with("3d1219c7", "3d1219c7'; DROP"), "a machine id that is not lower-case hex digits"},
    {"MachineIdWithALineEnd", good_with("adfda4", "adfda4%0A"), "a machine id that is not lower-case hex digits"},
    {"MachineIdInCapitals", good_with("3d1219c7", "3D1219C7"), "a machine id that is not lower-case hex digits"},
    {"MachineIdTooLong", good_with("3d1219c7", std::string(MACHINE_ID_CAPACITY, 'a')), "its machine id is too long"},
    {"UnknownState", good_with("updating", "busy"), "no such state"},
    {"BrokenEscape", good_with("/dev/ttyUSB0", "/dev/tty%4"), "a broken escape in its port"},
    {"NotHexEscape", good_with("/dev/ttyUSB0", "/dev/%zz"), "a broken escape in its port"},
    {"ZeroByte", good_with("/dev/ttyUSB0", "/dev/%00"), "a zero byte in its port"},
    {"StateTooLong", good_with("updating", std::string(40, 'x')), "its state is too long"},
    {"PortTooLong", good_with("/dev/ttyUSB0", std::string(FIXTURE_PORT_CAPACITY, 'p')), "its port is too long"},
    {"BlockNotANumber", good_with("\t3\t", "\tthree\t"), "a block, blocks or unit that is no whole number"},
    {"NegativeUnit", good_with("\t1\t", "\t-1\t"), "a block, blocks or unit that is no whole number"},
    {"NoUnit", good_with("\t1\t", "\t\t"), "a block, blocks or unit that is no whole number"},
    {"HugeBlocks", good_with("\t5\t", "\t99999999999\t"), "a block, blocks or unit that is no whole number"},
    {"BlockWithoutBlocks", good_with("\t5\t", "\t\t"), "a block without its blocks, or past them"},
    {"BlockPastBlocks", good_with("\t3\t5\t", "\t6\t5\t"), "a block without its blocks, or past them"},
    {"TimeWithOffset", good_with(".123Z", ".123+01:00"), "a time that is not UTC"},
    {"TimeNotATime", good_with("2026-12-13T09:40:00.123Z", "yesterday"), "a time that is not UTC"},
    {"TimeNoFraction", good_with(".123Z", ".Z"), "a time that is not UTC"},
    // A fixture's time and a record's follow one rule (they had two, and this row passed).
    {"TimeFinerThanTheDatabaseKeeps", good_with(".123Z", ".1234567Z"), "a time that is not UTC"},
};

INSTANTIATE_TEST_SUITE_P(Rows, FixtureLineRefusal, testing::ValuesIn(FIXTURE_REFUSAL_CASES),
                         [](const testing::TestParamInfo<fixture_refusal_case> &i) { return std::string(i.param.name); });

// The one rule for a record's time and a fixture's: UTC to the second, up to 6 fraction digits
// (the database keeps microseconds; a seventh digit would be rounded away).
struct time_case {
    const char *name;
    const char *text;
    bool accepted;
};

class RecordTime : public testing::TestWithParam<time_case> {};

// is_record_time gives true or false only, with no reason.
TEST_P(RecordTime, IsAcceptedOrRefused)
{
    const time_case &c = GetParam();
    EXPECT_EQ(is_record_time(c.text), c.accepted) << c.text;
}

// The fraction has 1 to 6 digits or is left out with its dot. Only an upper-case 'Z' ends the
// time, a 'T' must join date and time, and every date and time field has two digits.
const time_case TIME_CASES[] = {
    {"Seconds", "2026-01-31T12:00:00Z", true},
    {"Milliseconds", "2026-01-31T12:00:00.123Z", true},
    {"OneDigit", "2026-01-31T12:00:00.1Z", true},
    {"Microseconds", "2026-01-31T12:00:00.123456Z", true},
    {"SevenDigits", "2026-01-31T12:00:00.1234567Z", false},
    {"NoFractionDigits", "2026-01-31T12:00:00.Z", false},
    {"Offset", "2026-01-31T12:00:00.123+01:00", false},
    {"NoZone", "2026-01-31T12:00:00.123", false},
    {"SpaceForT", "2026-01-31 12:00:00Z", false},
    {"NoSeconds", "2026-01-31T12:00Z", false},
    {"OneDigitMonth", "2026-1-31T12:00:00Z", false},
    {"TextAfterZ", "2026-01-31T12:00:00ZZ", false},
    {"LowerCaseZ", "2026-01-31T12:00:00z", false},
    {"Empty", "", false},
};

INSTANTIATE_TEST_SUITE_P(Rows, RecordTime, testing::ValuesIn(TIME_CASES),
                         [](const testing::TestParamInfo<time_case> &i) { return std::string(i.param.name); });

// The sender's side: lines in, the rows due out, on a clock the test moves.
std::string fixture_line_of(const fixture_row &r)
{
    // The returned string keeps the trailing '\n', so lines can be joined into one input.
    char line[FIXTURE_LINE_CAPACITY];
    size_t length = format_fixture_line(&r, line, sizeof line);
    return std::string(line, length);
}

// fixtures_due fills `due` with the indexes of the rows due at now_ms and returns their count. It
// marks nothing itself: asking twice at the same time gives the same answer, as the checks at 1999
// and 2000 show.
std::vector<std::string> due_ports(uint64_t now_ms)
{
    int due[FIXTURE_PORTS];
    int count = fixtures_due(now_ms, due, FIXTURE_PORTS);
    std::vector<std::string> ports;
    for (int i = 0; i < count; i++)
        ports.push_back(fixture_at(due[i])->port);
    return ports;
}

// Marks the rows due at now_ms as written at now_ms. Their one-second and ten-second waits count
// from that time.
void written_now(uint64_t now_ms)
{
    int due[FIXTURE_PORTS];
    int count = fixtures_due(now_ms, due, FIXTURE_PORTS);
    fixtures_written(due, count, now_ms);
}

// take_run_input returns true only once it has read the end line, so a batch of fixture lines must
// give false.
void take(const std::string &bytes)
{
    EXPECT_FALSE(take_run_input(bytes.data(), bytes.size()));
}

using Ports = std::vector<std::string>;

// Timeline: new rows are due at once and written at 1000. Block 13 alone waits a second, so it is
// due at 2000 but not at 1999. b's state change is due at 2100 at once. Ten seconds after its last
// write, a is due again at 12000 with no change, and b is due by 12100.
TEST(FixtureRows, AStateChangeIsDueAtOnceAMovedBlockOnceASecondEveryRowEveryTenSeconds)
{
    forget_fixtures();
    fixture_row a = sample_fixture(), b = sample_fixture();
    snprintf(b.port, sizeof b.port, "/dev/ttyUSB1");
    take(fixture_line_of(a) + fixture_line_of(b));
    EXPECT_EQ(due_ports(1000), (Ports{"/dev/ttyUSB0", "/dev/ttyUSB1"}));
    written_now(1000);
    EXPECT_EQ(due_ports(1000), Ports{});
    a.block = 13; // only the block moved: not before a second has passed since its last write
    take(fixture_line_of(a));
    EXPECT_EQ(due_ports(1999), Ports{});
    EXPECT_EQ(due_ports(2000), Ports{"/dev/ttyUSB0"});
    written_now(2000);
    snprintf(b.state, sizeof b.state, "passed"); // a state changed: at once
    b.block = b.blocks = -1;
    take(fixture_line_of(b));
    EXPECT_EQ(due_ports(2100), Ports{"/dev/ttyUSB1"});
    written_now(2100);
    EXPECT_EQ(due_ports(11999), Ports{});
    EXPECT_EQ(due_ports(12000), Ports{"/dev/ttyUSB0"}); // ten seconds after its last write
    EXPECT_EQ(due_ports(12100), (Ports{"/dev/ttyUSB0", "/dev/ttyUSB1"}));
}

// Five lines for one port leave one row holding the last, block 5. The input comes in 7-byte
// pieces that cut lines apart, and the pieces are joined back into those lines.
TEST(FixtureRows, OnlyThePortsLatestStateWaitsAndTheEndStopsEveryPort)
{
    forget_fixtures();
    fixture_row a = sample_fixture();
    std::string lines;
    for (int block = 1; block <= 5; block++) {
        a.block = block;
        lines += fixture_line_of(a);
    }
    // In pieces of any size, a line cut anywhere.
    for (size_t at = 0; at < lines.size(); at += 7)
        take(lines.substr(at, 7));
    ASSERT_EQ(due_ports(1000), Ports{"/dev/ttyUSB0"});
    EXPECT_EQ(fixture_at(0)->block, 5);
    written_now(1000);
    // stop_fixtures sets the state to "stopped", block and blocks to -1 and changed to the given
    // time, and keeps the unit. The row is due again at 1001 although it was written at 1000,
    // because its state changed.
    stop_fixtures("2026-12-13T10:00:00.000Z");
    ASSERT_EQ(due_ports(1001), Ports{"/dev/ttyUSB0"});
    EXPECT_STREQ(fixture_at(0)->state, "stopped");
    EXPECT_EQ(fixture_at(0)->block, -1);
    EXPECT_EQ(fixture_at(0)->blocks, -1);
    EXPECT_EQ(fixture_at(0)->unit, 7);
    EXPECT_STREQ(fixture_at(0)->changed, "2026-12-13T10:00:00.000Z");
}

// Two benches given one host name: each machine's port is a row of its own, not one row both write.
TEST(FixtureRows, OneHostNameOnTwoMachinesKeepsTwoRows)
{
    forget_fixtures();
    // The rows differ only in machine id, and fixtures_due gives them in the order their lines
    // came.
    fixture_row a = sample_fixture(), b = sample_fixture();
    snprintf(b.machine_id, sizeof b.machine_id, "9f0e8d7c6b5a49382716051423324150");
    take(fixture_line_of(a) + fixture_line_of(b));
    int due[FIXTURE_PORTS];
    ASSERT_EQ(fixtures_due(1000, due, FIXTURE_PORTS), 2);
    EXPECT_STREQ(fixture_at(due[0])->machine_id, a.machine_id);
    EXPECT_STREQ(fixture_at(due[1])->machine_id, b.machine_id);
}

TEST(FixtureRows, TheRunEndsAtItsEndLineAndABadLineIsDropped)
{
    forget_fixtures();
    // "nonsense" and the empty line are dropped without ending the run, the good line after them
    // is kept, and "end" makes take_run_input return true.
    std::string input = "nonsense\n\n" + fixture_line_of(sample_fixture()) + "\nend\n";
    EXPECT_TRUE(take_run_input(input.data(), input.size()));
    EXPECT_EQ(due_ports(1000), Ports{"/dev/ttyUSB0"}); // the good line kept
}

TEST(SenderClock, GivesUtcAsTheRecordsWriteIt)
{
    char now[FIXTURE_TIME_CAPACITY];
    // The current UTC time must pass parse_fixture_line's time rule and have the length of the
    // millisecond form, 24 characters.
    sender_utc_text(now, sizeof now);
    fixture_row r = sample_fixture();
    snprintf(r.changed, sizeof r.changed, "%s", now);
    std::string line = fixture_line_of(r);
    fixture_row got;
    char why[FIXTURE_REASON_CAPACITY] = "";
    EXPECT_EQ(parse_fixture_line(line.data(), line.size() - 1, &got, why, sizeof why), FIXTURE_LINE_ROW) << now;
    EXPECT_EQ(strlen(now), strlen("2026-12-13T10:00:00.000Z")) << now;
}

// The sent mark after what happened to its file: trusted (its offset) or not (0, the sender
// then starts again from the file's start).
enum mark_change { APPENDED, SAME_BYTES_NEW_FILE, CUT_AND_GROWN_OTHER, BARE_AT_LINE_START, BARE_MID_LINE };

// A mark row: the kind of change made to the file after its mark was written, and whether
// read_sent_mark must still trust the mark.
struct mark_case {
    const char *name;
    int change;
    bool trusted;
};

class SentMark : public testing::TestWithParam<mark_case> {};

// ASSERT_NE returns from this helper only, and the calling test goes on. Mode "ab" appends, and
// "wb" truncates or makes the file.
static void write_file(const std::string &path, const std::string &bytes, const char *mode)
{
    FILE *f = fopen(path.c_str(), mode);
    ASSERT_NE(f, nullptr) << path;
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

// write_sent_mark stores the offset for path; the bare rows show it lives in path + ".sent".
// `first` is 22 bytes, and its first line "{\"unit\":1}\n" is 11, so 11 is a line start and 5 is
// not. A renamed file made again with the same first bytes is refused, so the check is not on the
// bytes alone.
TEST_P(SentMark, IsTrustedOnlyForTheFileAndBytesItWasWrittenFor)
{
    const mark_case &c = GetParam();
    // A file name per row, so rows do not share files.
    std::string path = testing::TempDir() + "sent_mark_" + c.name + ".jsonl";
    const std::string first = "{\"unit\":1}\n{\"unit\":2}\n";
    write_file(path, first, "wb");
    char reason[256] = "";
    ASSERT_EQ(write_sent_mark(path.c_str(), (int64_t)first.size(), reason, sizeof reason), 0) << reason;
    ASSERT_EQ(read_sent_mark(path.c_str()), (int64_t)first.size());
    switch (c.change) {
    case APPENDED: // the sender's own case: records after the mark
        write_file(path, "{\"unit\":3}\n", "ab");
        break;
    case SAME_BYTES_NEW_FILE: // moved away and made again, even with the same lines
        ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
        write_file(path, first + "{\"unit\":3}\n", "wb");
        break;
    case CUT_AND_GROWN_OTHER: // copy-truncate, then longer lines than before
        write_file(path, "{\"unit\":10}\n{\"unit\":20}\n{\"unit\":30}\n", "wb");
        break;
    case BARE_AT_LINE_START: // a mark of an older version: trusted at a line start
        write_file(path + ".sent", "11\n", "wb");
        break;
    case BARE_MID_LINE:
        write_file(path + ".sent", "5\n", "wb");
        break;
    }
    // A distrusted mark reads as 0, the bare line-start mark reads as 11, and any other trusted
    // mark reads as the 22 bytes of `first`.
    int64_t expected = !c.trusted ? 0 : c.change == BARE_AT_LINE_START ? 11 : (int64_t)first.size();
    EXPECT_EQ(read_sent_mark(path.c_str()), expected);
    // The mark, the renamed copy and the file itself are removed so temporary files do not pile
    // up.
    remove((path + ".sent").c_str());
    remove((path + ".1").c_str());
    remove(path.c_str());
}

const mark_case MARK_CASES[] = {
    {"records_appended", APPENDED, true},
    {"same_bytes_in_a_new_file", SAME_BYTES_NEW_FILE, false},
    {"cut_and_grown_with_other_lines", CUT_AND_GROWN_OTHER, false},
    {"an_older_bare_offset_at_a_line_start", BARE_AT_LINE_START, true},
    {"an_older_bare_offset_mid_line", BARE_MID_LINE, false},
};

INSTANTIATE_TEST_SUITE_P(Rows, SentMark, testing::ValuesIn(MARK_CASES),
                         [](const testing::TestParamInfo<mark_case> &info) { return std::string(info.param.name); });

struct identity_case {
    const char *name;
    std::string text;       // the file's or the registry value's bytes
    const char *identity;   // null: none taken
};

class MachineIdentity : public testing::TestWithParam<identity_case> {};

// The bytes are untrusted: anything but an id's digits must not reach a record or a key.
TEST_P(MachineIdentity, IsTakenOnlyWhenItIsOne)
{
    // The output has MACHINE_ID_CAPACITY bytes, and take_machine_identity returns whether an
    // identity was taken.
    const identity_case &c = GetParam();
    char out[MACHINE_ID_CAPACITY] = "";
    bool taken = take_machine_identity(c.text.data(), c.text.size(), out, sizeof out);
    if (c.identity == nullptr) {
        EXPECT_FALSE(taken) << out;
    } else {
        ASSERT_TRUE(taken);
        EXPECT_STREQ(out, c.identity);
    }
}

// One trailing "\n" or zero byte is dropped, and capitals are lowered with the hyphens kept; the
// Windows row is 36 characters plus its zero byte, 37 bytes. A zero byte inside the id, a quote, a
// second line, a short id or one of MACHINE_ID_CAPACITY characters means no identity is taken.
const identity_case IDENTITY_CASES[] = {
    {"SystemdFile", "3d1219c7c4c5404aaa1f6d2a48adfda4\n", "3d1219c7c4c5404aaa1f6d2a48adfda4"},
    {"WindowsGuidInCapitals", std::string("9F0E8D7C-6B5A-4938-2716-051423324150\0", 37),
     "9f0e8d7c-6b5a-4938-2716-051423324150"},
    {"FirstBootUninitialized", "uninitialized\n", nullptr},
    {"Empty", "", nullptr},
    {"OnlyALineEnd", "\n", nullptr},
    {"TooShort", "3d12\n", nullptr},
    {"TooLong", std::string(MACHINE_ID_CAPACITY, 'a'), nullptr},
    {"QuoteInside", "3d1219c7\"c4c5404aaa1f6d2a48adfda4\n", nullptr},
    {"ZeroByteInside", std::string("3d1219c7\0c4c5404aaa1f6d2a48adfda4", 33), nullptr},
    {"TwoLines", "3d1219c7c4c5404aaa1f6d2a48adfda4\n3d1219c7c4c5404aaa1f6d2a48adfda4\n", nullptr},
};

INSTANTIATE_TEST_SUITE_P(Rows, MachineIdentity, testing::ValuesIn(IDENTITY_CASES),
                         [](const testing::TestParamInfo<identity_case> &i) { return std::string(i.param.name); });

// The sender's upgrades and schema.sql's must not drift apart: `psql -f schema.sql` on an older
// database makes what the sender would.
TEST(SchemaUpgrades, AreEachInSchemaSqlWordForWord)
{
    // The whole file is read into memory. Each statement must appear with a newline before it and
    // ";\n" after it, so a statement on the file's very first line would not be found, nor would
    // one ending in "\r\n".
    FILE *f = fopen(SCHEMA_SQL_PATH, "rb");
    ASSERT_NE(f, nullptr) << SCHEMA_SQL_PATH;
    std::string schema;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
        schema.append(buffer, n);
    fclose(f);
    // Each upgrade's list of statements ends with a null pointer.
    for (int i = 0; i < SCHEMA_UPGRADE_COUNT; i++)
        for (int k = 0; SCHEMA_UPGRADES[i].statements[k] != nullptr; k++)
            EXPECT_NE(schema.find(std::string("\n") + SCHEMA_UPGRADES[i].statements[k] + ";\n"), std::string::npos)
                << SCHEMA_UPGRADES[i].statements[k];
}

} // namespace
