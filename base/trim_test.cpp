/*
 * Table-driven test of TrimChars: each case gives a text, the set to trim and the expected result.
 * The cases cover empty input, fully trimmed input, inner characters and an empty set.
 */
#include "base/trim.h"

#include <gtest/gtest.h>

namespace {

TEST(TrimChars, TakesOffOnlyTheGivenCharactersAtEitherEnd) {
    struct Case {
        const char* text;
        const char* chars;
        const char* expected;
    };
    const Case cases[] = {
        {"", " \t", ""},
        {" \t \t", " \t", ""},
        {"key", " \t", "key"},
        {"  a b  ", " ", "a b"},  // inner blanks stay
        {"\tvalue\r", " \t\r", "value"},
        {"\tvalue\r", " \t", "value\r"},  // a CR not in the set stays
        {"\r\n x \v\f", " \t\n\v\f\r", "x"},
        {"x", "", "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.expected, qdt::TrimChars(c.text, c.chars));
    }
}

}  // namespace
