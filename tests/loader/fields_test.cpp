// FieldCount and GetField: fields at a separator and at TAB, from 1.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fields.h"

namespace {

// Runs rows of text through FieldCount and GetField and compares the results, then tests in two
// single cases what GetField writes to its output buffer. Each row stands alone, and a failing one
// prints its text.
struct CountCase {
    const char* text;
    char separator;
    int count;
};

TEST(Fields, CountSkipsRunsOfSeparatorsAndTabs)
{
    // A run of separators counts once and leading or trailing ones add nothing, yet a text of
    // separators alone counts 1; of these rows just the empty text gives 0.
    const CountCase cases[] = {
        {"", ';', 0},       {"X:;", ';', 1},    {"X:;;Y:", ';', 2}, {";X:;Y:;", ';', 2},
        {";", ';', 1},      {";;;", ';', 1},    {"A\tB;C", ';', 3}, {"key=value", '=', 2},
        {"a=b=c", '=', 3},  {"\t", '=', 1},     {"abc", ';', 1},
    };
    for (const CountCase& c : cases)
        EXPECT_EQ(FieldCount(c.text, c.separator), c.count) << '"' << c.text << '"';
}

struct FieldCase {
    const char* text;
    int index;
    char separator;
    const char* field;
};

TEST(Fields, GetFieldPicksByIndexAndFallsBackToTheLast)
{
    const FieldCase cases[] = {
        {"X:;;Y:", 1, ';', "X:"},
        {"X:;;Y:", 2, ';', "Y:"},
        {"A;B;C", 3, ';', "C"},
        {"only", 2, ';', "only"},   // beyond the last field: the last one
        {"A;B", 0, ';', "B"},       // below 1: the last one
        {"A;B", -5, ';', "B"},
        {"A\tB", 2, ';', "B"},      // TAB separates whatever was asked for
        {"0=E:;/img/a.img", 2, '=', "E:;/img/a.img"},
        {"0=E:;x=y", 2, '=', "E:;x"},  // a value with "=" is cut there
        {";X:;", 1, ';', "X:"},
        {";", 1, ';', ""},
    };
    for (const FieldCase& c : cases) {
        char out[kPathSize] = {};
        // The result is true even for an index out of range, so it does not tell a caller that the
        // last field was taken instead.
        EXPECT_TRUE(GetField(c.text, out, c.index, c.separator));
        EXPECT_STREQ(out, c.field) << '"' << c.text << "\" #" << c.index;
    }
}

TEST(Fields, EmptyTextLeavesOutUnchanged)
{
    char out[kPathSize] = "untouched";
    GetField("", out, 1, ';');
    EXPECT_STREQ(out, "untouched");
}

TEST(Fields, LongFieldIsCutToTheBuffer)
{
    std::string longField(5000, 'p');
    std::string text = "E:;" + longField + ";tail";
    char out[kPathSize + 16];
    std::memset(out, '#', sizeof out);
    GetField(text.c_str(), out, 2, ';', kPathSize);
    EXPECT_EQ(std::strlen(out), kPathSize - 1);
    EXPECT_EQ(out[kPathSize], '#');  // nothing written past the buffer
    // Field 3 is still found behind the 5000 bytes of field 2: the limit cuts the copy, not the
    // search.
    GetField(text.c_str(), out, 3, ';', kPathSize);
    EXPECT_STREQ(out, "tail");
}

} // namespace
