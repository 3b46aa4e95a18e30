// The result tree: the nodes an answer's "result" becomes, how deep it may nest, and
// lookup by path. Trees built by hand, as the token login builds one: every node made
// here must be freed by whoever holds it last, on the failure paths too: the sanitizer
// build's leak check fails a case that leaves a node behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>

#include "common/Fixtures.h"
#include "common/Sessions.h"
#include "common/SmallStack.h"
#include "session/RequestCycle.h"
#include "session/ResultTree.h"

namespace {

using orqtest::CParsed;
using orqtest::LogCapture;
using orqtest::Parse;

TEST(ResultTree, NodeKinds) {
    struct Case {
        const char* result;
        uint8_t kind;
    } cases[] = {
        {"5.0", ORQM::kindInt},          {"2147483648", ORQM::kindInt64}, {"-2147483648", ORQM::kindInt},
        {"1.5", ORQM::kindReal},         {"null", ORQM::kindNull},        {"[]", ORQM::kindBranch},
        {"18446744073709551615", ORQM::kindReal},  // unsigned beyond int64
        {"true", ORQM::kindBool},        {"\"t\"", ORQM::kindText},       {"{}", ORQM::kindBranch},
    };
    for (const Case& c : cases) {
        CParsed s;
        ASSERT_EQ(0, Parse(s, orqtest::Envelope(200, c.result))) << c.result;
        ORQM::ResultNode* node = s.FindNode("result");
        ASSERT_NE(nullptr, node) << c.result;
        EXPECT_EQ(c.kind, node->kind) << c.result;
        EXPECT_STREQ("result", node->name);
    }
    CParsed s;
    Parse(s, orqtest::Envelope(200, "{\"i\":5.0,\"b\":2147483648,\"r\":1.5,\"t\":\"a\\u0000b\"}"));
    EXPECT_EQ(5, s.FindNode("result/i")->intValue);
    EXPECT_EQ(2147483648LL, s.FindNode("result/b")->int64Value);
    EXPECT_DOUBLE_EQ(1.5, s.FindNode("result/r")->realValue);
    EXPECT_EQ(std::string("a\0b", 3), s.FindText("result/t"));  // the length governs
}

TEST(ResultTree, DeepNestingDoesNotCrash) {
    for (int depth : {2000, 100000}) {
        std::string body = "{\"code\":200,\"success\":true,\"result\":" + std::string(depth, '[') +
                           std::string(depth, ']') + "}";
        CParsed s;
        LogCapture log;
        // Deeper than the reader's nesting limit: an answer that cannot be read.
        EXPECT_EQ(-1, Parse(s, body)) << depth;
        EXPECT_EQ(nullptr, s.resultRoot);
    }
}

// The stated depth is the reader's: the envelope's own level counts, so a result
// may hold one level fewer.
TEST(ResultTree, NestingUpToTheStatedDepthIsRead) {
    struct Case {
        size_t levels;  // of the whole text
        int32_t expected;
    } cases[] = {{ORQM::kJsonDepthLimit, 0}, {ORQM::kJsonDepthLimit + 1, -1}};
    for (const Case& c : cases) {
        const size_t arrays = c.levels - 1;
        CParsed s;
        LogCapture log;
        EXPECT_EQ(c.expected, Parse(s, orqtest::Envelope(200, std::string(arrays, '[') + std::string(arrays, ']'))))
            << c.levels;
    }
}

// Answers at and past the depth bound, read on a thread of 128 KiB as a host's pool
// may give it: at the bound the reader needs its stack, past it the answer is refused
// before the reader enters it.
TEST(ResultTree, DeepAnswersAreReadOnASmallStack) {
    const size_t bound = ORQM::kJsonDepthLimit;
    const auto lists = [](size_t levels) {  // of the whole text
        return orqtest::Envelope(200, std::string(levels - 1, '[') + std::string(levels - 1, ']'));
    };
    const auto objects = [](size_t levels) {
        std::string s;
        for (size_t i = 1; i < levels - 1; ++i) s += "{\"a\":";
        return orqtest::Envelope(200, s + "1" + std::string(levels - 2, '}'));
    };
    struct Case {
        const char* name;
        std::string body;
        int32_t expected;
    } cases[] = {
        {"lists at the bound", lists(bound), 0},
        {"objects at the bound", objects(bound), 0},
        {"lists one past the bound", lists(bound + 1), -1},
        {"objects one past the bound", objects(bound + 1), -1},
        {"lists far past the bound", lists(100000), -1},
    };
    for (const Case& c : cases) {
        int32_t result = 1;
        size_t used = 0;
        ASSERT_TRUE(orqtest::RunOnSmallStack(128 * 1024, [&] {
            CParsed s;
            LogCapture log;
            result = Parse(s, c.body);
        }, &used)) << c.name;
        EXPECT_EQ(c.expected, result) << c.name;
        std::printf("%s: %zu bytes of stack\n", c.name, used);
    }
}

TEST(ResultTree, Paths) {
    CParsed s;
    LogCapture log;
    EXPECT_EQ(nullptr, s.FindNode("result"));  // no tree: none, and no log
    EXPECT_EQ(0u, log.Records().size());
    Parse(s, orqtest::Envelope(200, R"([{"name":"a"},{"name":"b","Deep":{"x":1}}])"));
    EXPECT_EQ("b", s.FindText("result/[1]/name"));
    EXPECT_EQ("b", s.FindText("RESULT/[1]/NAME"));
    EXPECT_EQ(s.FindNode("result"), s.FindNode("result/"));
    EXPECT_EQ(1, s.FindNode("result/[1]/deep/X")->intValue);
    EXPECT_EQ(2u, s.FindNode("result")->childCount);
    log.Clear();
    EXPECT_EQ(nullptr, s.FindNode("result/[2]"));
    EXPECT_EQ(nullptr, s.FindNode("result/[01]"));  // not a name any element has
    EXPECT_EQ(nullptr, s.FindNode("result/[0]/name/more"));
    EXPECT_EQ(1u, log.Count("[WARN] Path [result/[2]] not found"));
    EXPECT_EQ(3u, log.CountContaining("not found"));
    CParsed empty;
    Parse(empty, orqtest::Envelope(200, "[]"));
    EXPECT_EQ(0u, empty.FindNode("result")->childCount);
    EXPECT_EQ(nullptr, empty.FindNode("result/[0]"));
}

// A member name holding a NUL is one no path can name: it must not be found under the
// part before the NUL, where it would pass for another member (an access token).
TEST(ResultTree, NamesHoldingANulAreNoOtherName) {
    CParsed s;
    Parse(s, orqtest::Envelope(200, R"({"accessToken\u0000x":"forged","name":"kept"})"));
    EXPECT_EQ(nullptr, s.FindNode("result/accessToken"));
    EXPECT_EQ("kept", s.FindText("result/name"));
    EXPECT_EQ(1u, s.FindNode("result")->childCount);
    CParsed top;
    Parse(top, R"({"code":200,"result\u0000x":{"accessToken":"forged"},"success":true})");
    EXPECT_EQ(nullptr, top.FindNode("result"));
}

TEST(ResultTree, ChildrenThatCannotBeAttachedAreFreed) {
    struct Case {
        const char* name;
        bool textAsBranch;  // attach under a text node, which holds no children
        bool nullBranch;
    } cases[] = {
        {"under a text node", true, false},
        {"under no branch", false, true},
    };
    for (const Case& c : cases) {
        orqtest::AssertCounter asserts;
        ORQM::ResultTree text = ORQM::MakeText("t", "x", 1);
        ASSERT_TRUE(text) << c.name;
        ORQM::ResultNode* branch = c.textAsBranch ? text.get() : nullptr;
        ORQM::ResultTree child = ORQM::MakeBranch("child", false);
        ASSERT_TRUE(ORQM::AppendChild(child.get(), ORQM::MakeText("leaf", "y", 1))) << c.name;
        EXPECT_FALSE(ORQM::AppendChild(branch, std::move(child))) << c.name;
        EXPECT_EQ(1u, asserts.Failed()) << c.name;
        EXPECT_EQ(1u, ORQM::CountNodes(text.get())) << c.name;  // nothing was attached
    }
}

TEST(ResultTree, ATreeDroppedOrReplacedIsFreedWhole) {
    ORQM::ResultTree dropped = ORQM::MakeBranch("result", true);
    for (int i = 0; i < 9; ++i) {  // past the first growth of the child list
        ASSERT_TRUE(ORQM::AppendChild(dropped.get(), ORQM::MakeText("[i]", "v", 1)));
    }
    EXPECT_EQ(10u, ORQM::CountNodes(dropped.get()));

    orqtest::UnsentSession session;
    ORQM::ResultTree first = ORQM::MakeBranch("result", false);
    ASSERT_TRUE(ORQM::AppendChild(first.get(), ORQM::MakeText("a", "1", 1)));
    session.SetResult(std::move(first));
    ORQM::ResultTree second = ORQM::MakeBranch("result", false);
    ASSERT_TRUE(ORQM::AppendChild(second.get(), ORQM::MakeText("b", "2", 1)));
    session.SetResult(std::move(second));
    EXPECT_EQ(nullptr, session.FindNode("result/a"));
    EXPECT_EQ("2", session.FindText("result/b"));
    EXPECT_EQ(3u, ORQM::CountNodes(session.resultRoot.get()));  // the nameless root besides
}

}  // namespace
