// Text from outside made fit for one log line.
#include <gtest/gtest.h>

#include <string>

#include "support/Text.h"

namespace {

TEST(Text, LogSafe) {
    struct Case {
        const char* name;
        std::string input;
        size_t limit;
        std::string expected;
    } cases[] = {
        {"plain text stays", "sms code wrong", 512, "sms code wrong"},
        {"line breaks cannot start a line", "a\r\nb", 512, "a\\x0d\\x0ab"},
        {"a NUL and DEL are shown", std::string("a\0b\x7f", 4), 512, "a\\x00b\\x7f"},
        {"backslashes are doubled, so escapes cannot be forged", "a\\x0ab", 512, "a\\\\x0ab"},
        {"cut at the limit and marked", "abcdef", 3, "abc..."},
        {"UTF-8 passes", "\xe9\xaa\x8c\xe8\xaf\x81", 512, "\xe9\xaa\x8c\xe8\xaf\x81"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, ZelLib::LogSafe(c.input, c.limit)) << c.name;
    }
}

}  // namespace
