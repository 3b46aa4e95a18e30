// Text from outside made fit for one log line.
#include <gtest/gtest.h>

#include <string>

#include "support/Text.h"

namespace {

TEST(Text, LogSafe) {
    struct Case {
        const char* name;
        // A std::string with an explicit length, because a plain literal would end at the NUL in
        // the third row.
        std::string input;
        size_t limit;
        std::string expected;
    } cases[] = {
        {"plain text stays", "sms code wrong", 512, "sms code wrong"},
        {"line breaks cannot start a line", "a\r\nb", 512, "a\\r\\nb"},
        {"a NUL and DEL are shown", std::string("a\0b\x7f", 4), 512, "a\\x00b\\x7F"},
        {"backslashes are doubled, so escapes cannot be forged", "a\\x0ab", 512, "a\\\\x0ab"},
        {"cut at the limit and marked", "abcdef", 3, "abc...(6 bytes)"},
        {"UTF-8 passes", "\xe9\xaa\x8c\xe8\xaf\x81", 512, "\xe9\xaa\x8c\xe8\xaf\x81"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, ZelLib::LogSafe(c.input, c.limit)) << c.name;
    }
}

// LogSafe: what a caller puts into a line from outside, escaped and cut.
TEST(LogSafe, EscapesAndBounds) {
    // The limit counts shown characters, without the mark, while the mark gives the input's size
    // in bytes. With limit 4, "abc" and a line feed would show as five characters, so the
    // two-character escape is dropped whole and "abc...(4 bytes)" remains. A three-byte character
    // after "ab" is dropped in the same way.
    struct Case {
        const char* fault;
        std::string text;
        size_t limit;
        std::string shown;
    } cases[] = {
        {"plain text changes", "plain text: 1/2 [x]", 512, "plain text: 1/2 [x]"},
        {"tab, line feed, return kept raw", "a\tb\nc\rd", 512, "a\\tb\\nc\\rd"},
        {"NUL ends the text", std::string("a\0b", 3), 512, "a\\x00b"},
        {"C1 control or line separator kept raw", "\xC2\x85|\xE2\x80\xA8", 512, "\\xC2\\x85|\\xE2\\x80\\xA8"},
        {"overlong or surrogate taken as UTF-8", "\xC0\xAF\xED\xA0\x80", 512, "\\xC0\\xAF\\xED\\xA0\\x80"},
        {"four-byte character mangled", "\xF0\x9F\x98\x80", 512, "\xF0\x9F\x98\x80"},
        {"text at the limit is cut", "abcd", 4, "abcd"},
        {"text past the limit runs on", "abcdef", 4, "abcd...(6 bytes)"},
        {"an escape is split by the cut", "abc\n", 4, "abc...(4 bytes)"},
        {"a character is split by the cut", "ab\xE4\xB8\xAD", 4, "ab...(5 bytes)"},
        {"the default limit is not 512", std::string(600, 'y'), 512, std::string(512, 'y') + "...(600 bytes)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        EXPECT_EQ(c.shown, ZelLib::LogSafe(c.text, c.limit));
    }
    // Leaves the limit out, so the default argument itself is tested; the last row passes 512
    // explicitly.
    EXPECT_EQ(std::string(512, 'y') + "...(600 bytes)", ZelLib::LogSafe(std::string(600, 'y')));
}

TEST(Helpers, PercentEncode) {
    EXPECT_EQ("aZ09-._~", ZelLib::PercentEncode("aZ09-._~"));
    // The percent sign is encoded too, so text that is already encoded would be encoded a second
    // time.
    EXPECT_EQ("a%26b%2F%20%3F%3D%40%25", ZelLib::PercentEncode("a&b/ ?=@%"));
    // Encoding works on bytes, not characters: one two-byte UTF-8 character becomes two escapes,
    // with upper-case hex digits.
    EXPECT_EQ("%C3%A9", ZelLib::PercentEncode("\xC3\xA9"));
}

}  // namespace
