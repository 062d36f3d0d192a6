// The plant database's parts that need no server: the connection string's shape, a record
// file's line read back into the table's columns, and the sender's notices cut into lines.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>

#include "connection_string.h"
#include "record_id.h"
#include "record_line.h"
#include "sender_notices.h"

namespace {

struct connection_case {
    const char *name;
    const char *text;
    const char *refusal; // null: accepted
};

class ConnectionString : public testing::TestWithParam<connection_case> {};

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
};

INSTANTIATE_TEST_SUITE_P(Rows, ConnectionString, testing::ValuesIn(CONNECTION_CASES),
                         [](const testing::TestParamInfo<connection_case> &i) { return std::string(i.param.name); });

TEST(ConnectionStringForMessages, HidesEveryPassword)
{
    char out[256];
    connection_without_password("Driver={PostgreSQL Unicode};Uid=bench;PWD={a;b};Server=x", out, sizeof out);
    EXPECT_STREQ(out, "Driver={PostgreSQL Unicode};Uid=bench;PWD=***;Server=x");
    connection_without_password("DSN=plant;;password=secret", out, sizeof out);
    EXPECT_STREQ(out, "DSN=plant;;password=***");
}

struct hide_case {
    const char *name;
    const char *connection;
    const char *message; // a driver's words, say
    const char *shown;
};

class HidePasswords : public testing::TestWithParam<hide_case> {};

TEST_P(HidePasswords, TakesEveryCopyOut)
{
    const hide_case &c = GetParam();
    char text[64];
    snprintf(text, sizeof text, "%s", c.message);
    hide_passwords(c.connection, text, sizeof text);
    EXPECT_STREQ(text, c.shown);
}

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

static int column(const char *name)
{
    for (int i = 0; i < RECORD_COLUMN_COUNT; i++)
        if (strcmp(RECORD_COLUMNS[i].name, name) == 0)
            return i;
    return -1;
}

TEST(RecordLine, GivesEachFieldDecodedAndTheLineItsOwnId)
{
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

TEST(RecordLine, WithoutAnIdGetsOneDerivedFromItsBytes)
{
    std::string older = RECORD;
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
    EXPECT_TRUE(is_record_id(first.record_id, strlen(first.record_id)));
    EXPECT_STREQ(first.record_id, second.record_id);
}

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
    ASSERT_NE(at, std::string::npos);
    line.replace(at, c.from.size(), c.to);
    static char arena[4096];
    size_t used = 0;
    record_row row;
    char reason[LINE_REASON_CAPACITY] = "";
    EXPECT_EQ(parse_record_line(line.data(), line.size(), &row, arena, sizeof arena, &used, reason, sizeof reason),
              LINE_NOT_RECORD);
    EXPECT_EQ(std::string(reason).rfind(c.refusal, 0), 0u) << reason;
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

struct notice_case {
    const char *name;
    const char *bytes; // what the sender wrote
    bool flush;        // the sender has ended
    size_t capacity;   // the caller's line
    const char *lines[3]; // the lines taken, in order (the rest null)
    size_t left;       // bytes still in the buffer after
};

class SenderNotices : public testing::TestWithParam<notice_case> {};

TEST_P(SenderNotices, ComeOutWholeLineByLine)
{
    const notice_case &c = GetParam();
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

} // namespace
