// A record looked for by its id in a large record file (record_file_holds), on Linux and under
// Wine: found or not, and how many bytes that took, for the command asks after every port whose
// process ended without saying whether it wrote its record.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>

#include <string>

#include "record_file.h"

enum {
    RECORDS = 10000,
    SEARCH_CHUNK_BYTES = 65536, // what record_file.cpp reads at a time
    NEEDLE_ROOM = 256
};


static std::string id_of(int record)
{
    char id[40];
    snprintf(id, sizeof id, "%08x%024x", 0x5eed0000u + (unsigned)record, (unsigned)record * 2654435761u);
    return id;
}

static std::string needle_of(const std::string &id)
{
    return "\"record_id\": \"" + id + "\"";
}

// A bench's record file: RECORDS lines of about 200 bytes, each with an id of its own.
static const std::string &record_file(void)
{
    static std::string content;
    if (content.empty())
        for (int i = 0; i < RECORDS; i++)
            content += "{\"schema\": 1, " + needle_of(id_of(i)) + ", \"port\": \"/dev/ttyUSB3\", \"message\": \"" +
                       std::string(120, (char)('a' + i % 26)) + "\"}\n";
    return content;
}

struct search_case {
    const char *name;
    const char *which; // "last", "near-end", "first", "across", "absent"
    bool found;
    bool tail_only; // a chunk or two from the end, however large the file
};

static const search_case SEARCH_CASES[] = {
    {"TheLastRecordReadsOneChunk", "last", true, true},
    {"ARecordNearTheEndReadsOneChunk", "near-end", true, true},
    {"AnIdAcrossAChunksStartIsFound", "across", true, true},
    {"TheFirstRecordIsFoundAfterTheWholeFile", "first", true, false},
    {"AnIdNotThereReadsTheWholeFile", "absent", false, false},
};

// For the "across" row: the file with a torn last line after it (a power cut) just so long that
// the start of the last chunk, SEARCH_CHUNK_BYTES from the end, falls inside `id`'s text.
static std::string padded_across(const std::string &content, const std::string &id)
{
    size_t at = content.find(needle_of(id));
    size_t tail = content.size() - (at + 10);
    return content + std::string(SEARCH_CHUNK_BYTES - tail, 'z');
}

class SearchTable : public ::testing::TestWithParam<search_case> {};

TEST_P(SearchTable, FindsARecordByItsIdReadingFromTheEndBack)
{
    const search_case &c = GetParam();
    std::string which = c.which, id;
    if (which == "last")
        id = id_of(RECORDS - 1);
    else if (which == "near-end" || which == "across")
        id = id_of(RECORDS - 100);
    else if (which == "first")
        id = id_of(0);
    else
        id = id_of(RECORDS);
    std::string content = which == "across" ? padded_across(record_file(), id) : record_file();
    // A file a row, for the rows run side by side.
    std::string path = std::string("record_search_") + c.name + ".jsonl";
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(content.data(), 1, content.size(), f), content.size());
    fclose(f);
    int64_t bytes_read = -1;
    EXPECT_EQ(record_file_holds(path.c_str(), needle_of(id).c_str(), &bytes_read), c.found);
    int64_t size = (int64_t)content.size();
    if (c.tail_only) {
        EXPECT_GT(bytes_read, 0);
        EXPECT_LE(bytes_read, 2 * (SEARCH_CHUNK_BYTES + NEEDLE_ROOM)) << "of a file of " << size << " bytes";
    } else {
        EXPECT_GE(bytes_read, size);
        EXPECT_LE(bytes_read, size + size / SEARCH_CHUNK_BYTES * NEEDLE_ROOM + NEEDLE_ROOM);
    }
    remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Records, SearchTable, ::testing::ValuesIn(SEARCH_CASES),
                         [](const ::testing::TestParamInfo<search_case> &info) { return std::string(info.param.name); });

TEST(RecordSearch, AMissingFileHoldsNothingAndReadsNothing)
{
    const char *path = "record_search_missing.jsonl";
    remove(path);
    int64_t bytes_read = -1;
    EXPECT_FALSE(record_file_holds(path, needle_of(id_of(1)).c_str(), &bytes_read));
    EXPECT_EQ(bytes_read, 0);
}
