// The text codecs: base64 line breaks, padding and decoding, and UTF-8/UTF-16 of
// invalid input.
#include <gtest/gtest.h>

#include "support/TextCodecs.h"

namespace {

using ZelLib::Base64Decode;
using ZelLib::Base64Encode;

TEST(Base64, LineBreaksAndPadding) {
    const std::string b57(57, 'x'), b58(58, 'x');
    const std::string e57 = Base64Encode(b57.data(), 57), e58 = Base64Encode(b58.data(), 58);
    EXPECT_EQ(78u, e57.size());
    EXPECT_EQ("\r\n", e57.substr(76));
    EXPECT_EQ(e57 + "eA==", e58);  // the short last group never gets a line break
    EXPECT_EQ("", Base64Encode("", 0));
    EXPECT_EQ("YQ==", Base64Encode("a", 1));
    EXPECT_EQ("YWI=", Base64Encode("ab", 2));
}

TEST(Base64, DecodeTable) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"YWJj", "abc"},
        {"YQ==", "a"},
        {"YWI=", "ab"},
        {"YW\r\nJj", std::string("a`\0&", 4)},  // breaks count only where a group starts
        {"YWJj\r\nYWJj\r\n", "abcabc"},
        {"\r\n\r\n", ""},
        {"!!!!", std::string(3, '\0')},  // outside the alphabet: value 0, no error
        {"YWJ", "ab"},                   // short last group read only as far as it goes
    };
    for (const Case& c : cases) {
        int32_t count = -1;
        const std::string out = Base64Decode(c.in.data(), static_cast<int32_t>(c.in.size()), &count);
        EXPECT_EQ(c.out, out) << c.in;
        EXPECT_EQ(static_cast<int32_t>(out.size()), count) << c.in;
    }
    std::string data;
    for (int i = 0; i < 300; ++i) data.push_back(static_cast<char>(i * 7));
    const std::string enc = Base64Encode(data.data(), static_cast<int32_t>(data.size()));
    int32_t count = 0;
    EXPECT_EQ(data, Base64Decode(enc.data(), static_cast<int32_t>(enc.size()), &count));
}

TEST(Utf, InvalidInputBecomesReplacementCharacters) {
    EXPECT_EQ(u"a\u00e9\U0001F600", ZelLib::Utf8ToWide("a\xC3\xA9\xF0\x9F\x98\x80"));
    EXPECT_EQ(u"a\uFFFDb", ZelLib::Utf8ToWide("a\xFF" "b"));
    EXPECT_EQ(u"", ZelLib::Utf8ToWide(nullptr));
    EXPECT_EQ("a\xC3\xA9\xF0\x9F\x98\x80", ZelLib::WideToUtf8(u"a\u00e9\U0001F600"));
    const char16_t lone[] = {u'a', 0xD800, u'b', 0};
    EXPECT_EQ("a\xEF\xBF\xBD" "b", ZelLib::WideToUtf8(lone));
}

}  // namespace
