/*
 * Exercises the support helpers one by one: base64 and UTF conversion, the thread base, soft
 * assertions, log escaping and the semaphore. The conversion and escaping tests compare results
 * with fixed texts, largely in tables. The thread and assertion tests create a LogCapture first
 * and then look for the lines that the tested code wrote, so the capture must exist before the
 * call. CBody supplies a thread body that returns or throws, and its exit code is read through
 * Join.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/Fixtures.h"
#include "support/Text.h"
#include "support/privUtils.h"

namespace {

using ZelLib::Base64Decode;
using ZelLib::Base64Encode;

TEST(Base64, LineBreaksAndPadding) {
    // 57 bytes are 19 groups of three, which encode to 76 characters, a full line; CR LF makes 78.
    // The 58th byte, 0x78, starts a short group: its bits split into 30 and 0, giving "eA" and two
    // pads.
    const std::string b57(57, 'x'), b58(58, 'x');
    const std::string e57 = Base64Encode(b57.data(), 57), e58 = Base64Encode(b58.data(), 58);
    EXPECT_EQ(78u, e57.size());
    EXPECT_EQ("\r\n", e57.substr(76));
    EXPECT_EQ(e57 + "eA==", e58);  // the short last group never gets a line break
    EXPECT_EQ("", Base64Encode("", 0));
    EXPECT_EQ("YQ==", Base64Encode("a", 1));
    EXPECT_EQ("YWI=", Base64Encode("ab", 2));
}

// In the row with a break inside a group, the CR and LF count as two characters of value 0. "YW"
// plus two zeros gives 0x61 0x60 0x00, and the short group "Jj" gives 0x26.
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
        // Starts at -1, so a decoder that never sets the count fails even in the row whose output
        // is empty.
        int32_t count = -1;
        const std::string out = Base64Decode(c.in.data(), static_cast<int32_t>(c.in.size()), &count);
        EXPECT_EQ(c.out, out) << c.in;
        EXPECT_EQ(static_cast<int32_t>(out.size()), count) << c.in;
    }
    std::string data;
    // 7 and 256 share no factor, so the first 256 steps already produce every byte value once. 300
    // bytes also encode to more than five full lines, so the round trip crosses line breaks.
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
    // A high surrogate with no low one after it. The explicit 0 ends the text, since the function
    // is given no length.
    const char16_t lone[] = {u'a', 0xD800, u'b', 0};
    EXPECT_EQ("a\xEF\xBF\xBD" "b", ZelLib::WideToUtf8(lone));
}

class CBody : public ZelLib::CZelThread {
public:
    explicit CBody(bool throwIt) : CZelThread("body"), throws(throwIt) {}
    // Joins here because Run uses this class's members, which are gone once the base destructor
    // runs. Resume comes first so that Join does not wait for a thread that was never started.
    // Both must bear a second call, as the tests have already made them.
    ~CBody() override { Resume(); threadHandle->Join(); }
    int32_t Run() override {
        ran = true;
        if (throws) throw std::runtime_error("boom");
        return 7;
    }
    int Join() { return threadHandle->Join(); }
    bool throws;
    std::atomic<bool> ran{false};
};

TEST(Thread, DestroyedWithoutResumeRunsOnlyTheBaseBody) {
    orqtest::LogCapture log;
    { ZelLib::CZelThread never("idle"); }
    // Both lines must be there once the block has closed, so the destructor has to start the
    // thread and wait for its end.
    EXPECT_EQ(1u, log.Count("Info: UserThread idle startup"));
    EXPECT_EQ(1u, log.Count("Info: UserThread idle cleanup"));
}

TEST(Thread, ThrowingBodyLogsExceptAndExitsWithMinusOne) {
    orqtest::LogCapture log;
    CBody body(true);
    ASSERT_TRUE(body.Resume());
    EXPECT_EQ(-1, body.Join());
    EXPECT_EQ(1u, log.Count("Error: UserThread body except"));
    EXPECT_EQ(0u, log.Count("Info: UserThread body cleanup"));
    CBody fine(false);
    ASSERT_TRUE(fine.Resume());
    EXPECT_EQ(7, fine.Join());
    // Both threads are named "body" and share one capture; the single cleanup line is from this
    // one, as the count was 0 after the throw.
    EXPECT_EQ(1u, log.Count("Info: UserThread body cleanup"));
}

TEST(SoftAssertion, ReportsAndReturns) {
    orqtest::LogCapture log;
    orqtest::AssertCounter asserts;
    ZASSERT(1 == 2);
    ZASSERT(true);
    EXPECT_EQ(1u, asserts.Failed());
    ASSERT_EQ(1u, log.Records().size());
    EXPECT_EQ(ZelLib::kLogError, log.Records()[0].level);
    EXPECT_EQ("Support_test.cpp", log.Records()[0].source);
}

// The line names the condition, so a reader knows what was expected without the
// source; a literal 0 (the head of a failure path) adds nothing.
TEST(SoftAssertion, NamesTheCondition) {
    orqtest::LogCapture log;
    orqtest::AssertCounter asserts;
    const std::string empty;
    ZASSERT(!empty.empty());
    ZASSERT(0);
    EXPECT_EQ(2u, asserts.Failed());
    const std::vector<std::string> texts = log.Texts();
    ASSERT_EQ(2u, texts.size());
    // rfind with position 0 can match only at the start, so this is a prefix test. It stops before
    // the line number, which moves with edits.
    EXPECT_EQ(0u, texts[0].rfind("Error: assertion failed at Support_test.cpp:", 0)) << texts[0];
    EXPECT_NE(std::string::npos, texts[0].find(": !empty.empty()")) << texts[0];
    EXPECT_EQ(std::string::npos, texts[1].find(": 0")) << texts[1];
}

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

TEST(Semaphore, MaximumAndTryTake) {
    auto s = ZelLib::platform::MakeSemaphore(0, 2);
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->TryTake());
    EXPECT_TRUE(s->Release(2));
    EXPECT_FALSE(s->Release(1));  // beyond the maximum: refused, nothing added
    EXPECT_TRUE(s->TryTake());
    EXPECT_EQ(ZelLib::platform::WaitResult::kTaken, s->WaitReal(0));
    // Two units went in and two came out, so this timeout proves that the refused Release added
    // nothing. The wait of 0 keeps the test from blocking.
    EXPECT_EQ(ZelLib::platform::WaitResult::kTimedOut, s->WaitReal(0));
}

}  // namespace
