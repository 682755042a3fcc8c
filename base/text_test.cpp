/*
 * Checks that the text helpers cut to their buffers and terminate, that a zero size touches
 * nothing, and that appends continue from existing text or from a cut, unterminated buffer.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace qdt {
namespace {

TEST(TextTest, FormatCutsToBufferAndTerminates) {
    char buf[8];
    // Filling with 'x' first shows that the terminator comes from FormatText and not from the
    // buffer.
    std::memset(buf, 'x', sizeof buf);
    // "abcdef-12345" is 12 characters; the 8-byte buffer keeps the first 7.
    EXPECT_EQ(7, FormatText(buf, sizeof buf, "%s-%d", "abcdef", 12345));
    EXPECT_STREQ("abcdef-", buf);
    EXPECT_EQ(3, FormatText(buf, sizeof buf, "%d", 123));
    EXPECT_STREQ("123", buf);
}

TEST(TextTest, ZeroSizeWritesNothing) {
    char buf[2] = {'a', 'b'};
    EXPECT_EQ(0, FormatText(buf, 0, "%s", "zz"));
    EXPECT_EQ(0, CopyText(buf, 0, "zz"));
    EXPECT_EQ(0, AppendText(buf, 0, "zz"));
    // buf[0] is still 'a', so a size of 0 wrote no terminator either.
    EXPECT_EQ('a', buf[0]);
}

TEST(TextTest, FixedFormsCutAtTheirSize) {
    std::string longText(6000, 'q');
    char b64[64];
    char b128[128];
    char b200[200];
    char b256[256];
    char b500[500];
    // static keeps the 5120-byte buffer off the test's stack.
    static char b5120[5120];
    EXPECT_EQ(63, Format64(b64, "%s", longText.c_str()));
    EXPECT_EQ(127, Format128(b128, "%s", longText.c_str()));
    EXPECT_EQ(199, Format200(b200, "%s", longText.c_str()));
    EXPECT_EQ(255, Format256(b256, "%s", longText.c_str()));
    EXPECT_EQ(499, Format500(b500, "%s", longText.c_str()));
    EXPECT_EQ(5119, Format5120(b5120, "%s", longText.c_str()));
    EXPECT_EQ(499u, std::strlen(b500));
    EXPECT_EQ(5119u, std::strlen(b5120));
}

TEST(TextTest, CopyAndAppendStayInBuffer) {
    char buf[6];
    EXPECT_EQ(3, CopyText(buf, "abc"));
    EXPECT_EQ(5, AppendText(buf, "defgh"));
    EXPECT_STREQ("abcde", buf);
    EXPECT_EQ(5, AppendText(buf, "more"));
    EXPECT_STREQ("abcde", buf);
    EXPECT_EQ(0, CopyText(buf, nullptr));
    EXPECT_STREQ("", buf);
}

TEST(TextTest, AppendFormatContinuesExistingText) {
    char buf[12];
    CopyText(buf, "Comm Error: ");  // fills 11 of 12 bytes
    EXPECT_EQ(11, AppendFormat(buf, sizeof buf, "(%i)", 10));
    // The trailing space is the character CopyText cut, and AppendFormat found no room for "(10)".
    EXPECT_STREQ("Comm Error:", buf);
    char wide[64];
    CopyText(wide, "Comm Error: ");
    AppendFormat(wide, sizeof wide, "(%i)", 10);
    EXPECT_STREQ("Comm Error: (10)", wide);
}

TEST(TextTest, AppendToUnterminatedBufferDoesNotOverrun) {
    char buf[4] = {'a', 'b', 'c', 'd'};  // no terminator at all
    // TextLength stops at size - 1 = 3, the terminator goes at index 3 over 'd', and no room is
    // left for "x".
    EXPECT_EQ(3, AppendText(buf, "x"));
    EXPECT_STREQ("abc", buf);
}

}  // namespace
}  // namespace qdt
