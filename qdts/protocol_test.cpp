/*
 * Checks the request parser, the row and item splitters and the reply and text formatters. Most
 * tests are tables: each row pairs an input with the kind or fields expected, and a loop feeds
 * every row to ParseRequest, SplitResultRow or SplitCalibrationItem and compares the result. Any
 * line rejected as kInvalid must also carry a non-empty error text. The remaining tests pin the
 * exact bytes that StripLineEnd, StatusReply, ValueReply, ValidUtf8 and Printable produce. The
 * tests share no state, so they can run in any order.
 */
#include "qdts/protocol.h"

#include <gtest/gtest.h>

namespace qdts {
namespace {

// One row of the KindsOfLines table: a raw line and the kind ParseRequest must give it.
struct ParseCase {
    const char* line;
    RequestKind kind;
};

TEST(ParseRequestTest, KindsOfLines) {
    // The invalid rows each break one rule: a hello with a missing or extra field, a version
    // without its point, a short or non-hex QDTJ or PW value, or an empty program; an upload
    // serial without 0x or with a bad digit, of 17 digits, or the value 0x8000000000000000, which
    // is not storable; a missing brace or space; and verbs off by a trailing space, case or an
    // extra letter.
    const ParseCase cases[] = {
        {"ID QDTestK5 0.65 QDTJ:00001702 PW:5C3E91F4", RequestKind::kHello},
        {"serial", RequestKind::kSerial},
        {"mac", RequestKind::kMac},
        {"test 0x000000001ad29b92 {a : Passed : x}", RequestKind::kUpload},
        {"qtest 0x1AD29B92 {}", RequestKind::kUpload},
        {"cal 0x1 {HS:1.0}", RequestKind::kUpload},
        // Malformed hellos.
        {"ID QDTestK5 0.65 QDTJ:00001702", RequestKind::kInvalid},
        {"ID QDTestK5 0.65 QDTJ:00001702 PW:5C3E91F4 extra", RequestKind::kInvalid},
        {"ID QDTestK5 065 QDTJ:00001702 PW:5C3E91F4", RequestKind::kInvalid},
        {"ID QDTestK5 0.65 QDTJ:1702 PW:5C3E91F4", RequestKind::kInvalid},
        {"ID QDTestK5 0.65 QDTJ:00001702 PW:5C3E91FG", RequestKind::kInvalid},
        {"ID  0.65 QDTJ:00001702 PW:5C3E91F4", RequestKind::kInvalid},
        // Malformed uploads: serial hex, braces.
        {"qtest 0x {}", RequestKind::kInvalid},
        {"qtest 1ad29b92 {}", RequestKind::kInvalid},
        {"qtest 0x1ad29b9z {}", RequestKind::kInvalid},
        {"qtest 0x00000000000000001 {}", RequestKind::kInvalid},  // 17 digits
        {"qtest 0x8000000000000000 {}", RequestKind::kInvalid},   // not storable
        {"qtest 0x1ad29b92 {a", RequestKind::kInvalid},
        {"qtest 0x1ad29b92{}", RequestKind::kInvalid},
        // Unknown verbs and near misses.
        {"", RequestKind::kInvalid},
        {"serial ", RequestKind::kInvalid},
        {"SERIAL", RequestKind::kInvalid},
        {"macs", RequestKind::kInvalid},
        {"upload 0x1 {}", RequestKind::kInvalid},
    };
    // The line is quoted in the failure message so the empty line and the trailing-space case stay
    // visible.
    for (const ParseCase& c : cases) {
        const Request request = ParseRequest(c.line);
        EXPECT_EQ(c.kind, request.kind) << "\"" << c.line << "\"";
        if (c.kind == RequestKind::kInvalid) {
            EXPECT_FALSE(request.error.empty()) << c.line;
        }
    }
}

TEST(ParseRequestTest, HelloFields) {
    const Request r = ParseRequest("ID QDTestK5 0.65 QDTJ:00001702 PW:5C3E91F4");
    EXPECT_EQ("QDTestK5", r.hello.program);
    EXPECT_EQ("0.65", r.hello.version);
    // The QDTJ digits are read as hex: 0x1702 is 5890.
    EXPECT_EQ(5890u, r.hello.jigCode);
    EXPECT_EQ(0x5C3E91F4u, r.hello.password);
}

TEST(ParseRequestTest, UploadKeepsItemsAsSentIncludingEmptyOnes) {
    // The 16-digit serial with leading zeros is accepted: 0x1ad29b92 is 450010002 in decimal.
    const Request r = ParseRequest("cal 0x000000001ad29b92 {a:1;;b: 2; z}");
    ASSERT_EQ(RequestKind::kUpload, r.kind);
    EXPECT_EQ("cal", r.upload.verb);
    EXPECT_EQ(450010002u, r.upload.serial);
    // A cal upload is split at every ';' with no trimming and no merging: the empty piece between
    // ";;" and the leading space of " z" both survive.
    EXPECT_EQ((std::vector<std::string>{"a:1", "", "b: 2", " z"}), r.upload.items);
    // Empty braces give no items at all, not one empty item.
    EXPECT_TRUE(ParseRequest("qtest 0x1 {}").upload.items.empty());
    // A closing brace inside an item is taken as text; only the last one closes.
    EXPECT_EQ((std::vector<std::string>{"a}b"}), ParseRequest("cal 0x1 {a}b}").upload.items);
}

// Rows are joined with ';' and a detail may hold one: a fragment without
// " : " is the rest of the row before it, not a row of its own.
TEST(ParseRequestTest, ResultRowsKeepTheSemicolonsOfTheirDetails) {
    // One line and the rows its results upload must keep.
    struct Case {
        const char* line;
        std::vector<std::string> rows;
    } cases[] = {
        {"qtest 0x1 {System Time : Passed : RTC not present; Max only;Next : Passed : ok}",
         {"System Time : Passed : RTC not present; Max only", "Next : Passed : ok"}},
        {"test 0x1 {a : Passed : x;;b : Error : y; z}", {"a : Passed : x;", "b : Error : y; z"}},
        {"test 0x1 {a : Error : p;q;r}", {"a : Error : p;q;r"}},
        // Nothing before a fragment: it stays a row, as sent.
        {"test 0x1 {lone;a : Passed : x}", {"lone", "a : Passed : x"}},
        {"test 0x1 {a : Passed : ;b : Passed : }", {"a : Passed : ", "b : Passed : "}},
    };
    // In the first case, splitting at ';' gives "System Time : Passed : RTC not present", " Max
    // only" and "Next : Passed : ok"; the middle piece has no " : ", so it is joined back onto the
    // row before it with its ';'. In the second, the empty piece after "x" is joined the same way,
    // giving "a : Passed : x;".
    for (const Case& c : cases) {
        const Request r = ParseRequest(c.line);
        ASSERT_EQ(RequestKind::kUpload, r.kind) << c.line;
        EXPECT_EQ(c.rows, r.upload.items) << c.line;
    }
}

// Only the LF and one CR before it are removed: "serial\r\r\r\n" keeps two CRs, and a bare CR LF
// becomes an empty line.
TEST(ParseRequestTest, LineEndsAreStripped) {
    EXPECT_EQ("serial", StripLineEnd("serial\r\n"));
    EXPECT_EQ("serial", StripLineEnd("serial\n"));
    EXPECT_EQ("serial\r\r", StripLineEnd("serial\r\r\r\n"));
    EXPECT_EQ("", StripLineEnd("\r\n"));
}

TEST(SplitTest, ResultRows) {
    struct Case {
        const char* item;
        const char* name;
        const char* result;
        const char* detail;
    } cases[] = {
        {"Open Dravlek : Passed : USB 1", "Open Dravlek", "Passed", "USB 1"},
        {"Name : Error : a : b", "Name", "Error", "a : b"},
        {"Name : Passed : ", "Name", "Passed", ""},
        {"Name : Passed", "Name", "Passed", ""},
        {"just text", "just text", "", ""},
    };
    // The row splits at the first two " : " only, so any later separator stays in the detail ("a :
    // b"); missing parts come back empty, and text with no separator is all name.
    for (const Case& c : cases) {
        const ResultRow row = SplitResultRow(c.item);
        EXPECT_EQ(c.name, row.name) << c.item;
        EXPECT_EQ(c.result, row.result) << c.item;
        EXPECT_EQ(c.detail, row.detail) << c.item;
    }
}

TEST(SplitTest, CalibrationItems) {
    // The label ends at the first colon, so the value may hold more colons, as the meter name
    // shows.
    CalibrationItem item = SplitCalibrationItem("HS 10.0V PSlope:0.000315123");
    EXPECT_EQ("HS 10.0V PSlope", item.label);
    EXPECT_EQ("0.000315123", item.value);
    EXPECT_TRUE(item.hasNumber);
    EXPECT_DOUBLE_EQ(0.000315123, item.number);
    item = SplitCalibrationItem("Meter Name: HEWLETT-PACKARD,34401A:x");
    EXPECT_EQ("Meter Name", item.label);
    EXPECT_EQ("HEWLETT-PACKARD,34401A:x", item.value);
    EXPECT_FALSE(item.hasNumber);
    item = SplitCalibrationItem("Meter Serial: ");
    EXPECT_EQ("", item.value);
    EXPECT_FALSE(item.hasNumber);
    // "nan" is kept as text, not a number.
    EXPECT_FALSE(SplitCalibrationItem("x:nan").hasNumber);
    // Only decimal numbers are numbers; any other text is kept as text alone.
    struct Case {
        const char* item;
        bool number;
        double value;
    } cases[] = {
        {"x:0x10", false, 0},      {"x:0X1p4", false, 0},  {"x:inf", false, 0},
        {"x:-infinity", false, 0}, {"x:1e400", false, 0},  {"x:12abc", false, 0},
        {"x:-", false, 0},         {"x:.", false, 0},      {"x:1e", false, 0},
        {"x:16", true, 16},        {"x:-0.5", true, -0.5}, {"x:+2.5E-3", true, 0.0025},
        {"x:.5", true, 0.5},       {"x:5.", true, 5},
    };
    // "1e400" is rejected because it is not finite; "-", "." and "1e" lack the digits they need;
    // while ".5" and "5." are accepted.
    for (const Case& c : cases) {
        item = SplitCalibrationItem(c.item);
        EXPECT_EQ(c.number, item.hasNumber) << c.item;
        if (c.number) {
            EXPECT_DOUBLE_EQ(c.value, item.number) << c.item;
        }
        // The value keeps the text after "x:" unchanged, whether or not it was read as a number.
        EXPECT_EQ(std::string(c.item).substr(2), item.value) << c.item;
    }
    // Without a colon the whole item is the label.
    EXPECT_EQ("no colon", SplitCalibrationItem("no colon").label);
}

TEST(ReplyTest, StatusAndValuesEndInCrLf) {
    EXPECT_EQ("200\r\n", StatusReply(200));
    // Hex is upper case and zero-padded to the given width: 450010002 is 0x1AD29B92, and 1 becomes
    // 0x00000001 at eight digits.
    EXPECT_EQ("200 0x1AD29B92\r\n", ValueReply(200, 450010002, kSerialHexDigits));
    EXPECT_EQ("200 0x00000001\r\n", ValueReply(200, 1, kSerialHexDigits));
    EXPECT_EQ("200 0x5A1D40002001\r\n", ValueReply(200, 0x5A1D40002001ULL, kMacHexDigits));
}

TEST(TextTest, ValidUtf8ReplacesBadBytesAndNul) {
    EXPECT_EQ("abc", ValidUtf8("abc"));
    EXPECT_EQ("\xC3\xA9", ValidUtf8("\xC3\xA9"));
    // The string is built with an explicit length so the NUL is kept; a plain literal would end at
    // it.
    EXPECT_EQ(
        "a\xEF\xBF\xBD"
        "b",
        ValidUtf8(std::string("a\0b", 3)));
    // Each byte of a rejected sequence becomes its own U+FFFD (EF BF BD), so the overlong and the
    // cut-short pairs give two each and the encoded surrogate gives three.
    EXPECT_EQ("\xEF\xBF\xBD\xEF\xBF\xBD", ValidUtf8("\xC0\xAF"));  // overlong
    EXPECT_EQ("\xEF\xBF\xBD\xEF\xBF\xBD", ValidUtf8("\xE2\x82"));  // cut short: per byte
    EXPECT_EQ("\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", ValidUtf8("\xED\xA0\x80"));  // surrogate
}

TEST(TextTest, PrintableEscapesAndCuts) {
    // CR and NUL come out as lower-case \xNN escapes.
    EXPECT_EQ("a\\x0d\\x00b", Printable(std::string("a\r\0b", 4), 100));
    // Past the limit the kept bytes are followed by "...".
    EXPECT_EQ("abc...", Printable("abcdef", 3));
}

}  // namespace
}  // namespace qdts
