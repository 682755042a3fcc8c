#include "run/catalogue.h"

#include <gtest/gtest.h>

#include <string>

namespace qdt {
namespace {

int AnyTest(TestContext*) {
    return 0;
}

struct UploadCase {
    const char* name;
    const char* rows;      // per row: 'u' uploaded, 'n' flagged not uploaded
    const char* ran;       // per row: '1' has a result line, '-' did not run
    const char* expected;  // letters of the rows sent, in order
};

// The rows go out in list order up to the first uploaded row that did not run;
// a flagged row is passed over whether it ran or not.
TEST(UploadRowsTest, RowsUpToTheFirstGapWithoutTheFlaggedOnes) {
    const UploadCase cases[] = {
        {"all ran", "uuuu", "1111", "ABCD"},
        {"nothing ran", "uuuu", "----", ""},
        {"empty list", "", "", ""},
        {"gap stops the list", "uuuu", "11-1", "AB"},
        {"reporter running last", "uuun", "111-", "ABC"},
        {"log entry and reporter at the end", "uunn", "111-", "AB"},
        {"flagged row in the middle that has not run", "unuu", "1-11", "ACD"},
        {"flagged row in the middle that ran", "unuu", "1111", "ACD"},
        {"gap after a flagged row", "unu-", "11-1", "A"},
    };
    for (const UploadCase& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t count = static_cast<int32_t>(std::string(c.rows).size());
        TestResult results[kMaxTests] = {};
        char texts[kMaxTests][2] = {};
        char* lines[kMaxTests] = {};
        for (int32_t i = 0; i < count; ++i) {
            results[i].function = AnyTest;
            results[i].uploaded = c.rows[i] == 'u';
            texts[i][0] = static_cast<char>('A' + i);
            if (c.ran[i] == '1') lines[i] = texts[i];
        }
        UploadRows upload;
        upload.count = 99;
        CollectUploadRows(results, lines, count, &upload);
        std::string sent;
        for (int32_t i = 0; i < upload.count; ++i) sent += upload.lines[i];
        EXPECT_EQ(c.expected, sent);
    }
}

// The row flag reaches the selected test; a row without it is uploaded.
TEST(UploadRowsTest, SelectionCarriesTheRowFlag) {
    const TestEntry catalogue[] = {
        {"kept", kK5ModuleId, AnyTest, kOptionTestServer, 0, 0},
        {"left out", kK5ModuleId, AnyTest, kOptionTestServer, 0, kRowNotUploaded},
        {nullptr, 0, nullptr, 0, 0, 0},
    };
    TestResult results[kMaxTests] = {};
    ASSERT_EQ(2, SelectTests(catalogue, kOptionTestServer, results));
    EXPECT_TRUE(results[0].uploaded);
    EXPECT_FALSE(results[1].uploaded);
}

}  // namespace
}  // namespace qdt
