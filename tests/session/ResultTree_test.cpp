// Trees built by hand, as the token login builds one. Every node made here must be
// freed by whoever holds it last, on the failure paths too: the sanitizer build's leak
// check fails a case that leaves a node behind.
#include <gtest/gtest.h>

#include <utility>

#include "common/Fixtures.h"
#include "common/Sessions.h"
#include "session/RequestCycle.h"
#include "session/ResultTree.h"

namespace {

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
