// The data and search agents over real sessions: reads by path and paged queries.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include <memory>
#include <mutex>

#include "business/Agents.h"
#include "business/Business.h"
#include "common/Fixtures.h"
#include "common/Sessions.h"

namespace {

using orqtest::Envelope;
using orqtest::TlsServer;

// Shared by both session types and not reset between tests by itself: a test that reads it must
// zero it first, because sessions of earlier tests have already added to it.
int g_destroyed = 0;

// A session that is never sent: its tree comes from an answer text handed straight
// to ParseResponse, and its end is counted.
class AnswerSession : public orqtest::UnsentSession {
public:
    using UnsentSession::UnsentSession;
    ~AnswerSession() override { ++g_destroyed; }
};

// A paged query against the loopback server; its end is counted.
class PageQuery : public ORQM::CQuerySession {
public:
    PageQuery() : CQuerySession(ORQM::ManagerRef()) {}
    ~PageQuery() override { ++g_destroyed; }
    // Page number and size go into the URL unchecked, so the target the server records shows
    // exactly what the search agent set on the query.
    bool Request(std::string& response) override {
        return Send(BuildUrl("list") + "?pageNumber=" + std::to_string(pageNumber) +
                        "&pageSize=" + std::to_string(pageSize),
                    response, nullptr);
    }
};

TEST(DataAgent, ReadsOnlyTheKindEachOperationNames) {
    // The integers sit on both sides of the 32-bit limit: -2147483648 is the smallest value GetInt
    // can return, while 5000000000 does not fit and is left to GetInt64 and GetDouble.
    const char* result =
        "{\"text\":\"hi\",\"seven\":7,\"minus\":-2147483648,\"big\":5000000000,\"real\":2.5,\"flag\":true,"
        "\"nothing\":null,\"list\":[1,2,3],\"empty\":[],\"obj\":{\"a\":1,\"b\":2},\"zero\":\"0\"}";
    AnswerSession session(Envelope(200, result));
    ORQM::IDataAgent* agent = ORQM::MakeBorrowingDataAgent(&session);
    ASSERT_NE(nullptr, agent);
    struct Case {
        const char* path;
        int count;
        const char* text;
        int intValue;
        long long int64Value;
        double realValue;
        bool boolValue;
    } cases[] = {
        {"result/text", 0, "hi", 0, 0, 0.0, false},
        {"result/seven", 0, "", 7, 0, 7.0, false},        // 32-bit integers are not read as 64-bit
        {"result/minus", 0, "", INT32_MIN, 0, -2147483648.0, false},
        {"result/big", 0, "", 0, 5000000000LL, 5e9, false},
        {"result/real", 0, "", 0, 0, 2.5, false},
        {"result/flag", 0, "", 0, 0, 0.0, true},
        {"result/nothing", 0, "", 0, 0, 0.0, false},
        {"result/list", 3, "", 0, 0, 0.0, false},
        {"result/list/[1]", 0, "", 2, 0, 2.0, false},
        {"RESULT/OBJ/B", 0, "", 2, 0, 2.0, false},       // names ignore ASCII case
        {"result/empty", 0, "", 0, 0, 0.0, false},
        {"result/obj", 2, "", 0, 0, 0.0, false},
        {"result/zero", 0, "0", 0, 0, 0.0, false},        // no conversion from text
        {"result/missing", 0, "", 0, 0, 0.0, false},
    };
    // Every getter runs on every path, so a value of another kind must read as zero, false or
    // empty text. A missing path must also give "" and not null.
    for (const Case& c : cases) {
        EXPECT_EQ(c.count, agent->GetCount(c.path)) << c.path;
        const char* text = agent->GetString(c.path);
        ASSERT_NE(nullptr, text) << c.path;
        EXPECT_STREQ(c.text, text) << c.path;
        EXPECT_EQ(c.intValue, agent->GetInt(c.path)) << c.path;
        EXPECT_EQ(c.int64Value, agent->GetInt64(c.path)) << c.path;
        EXPECT_DOUBLE_EQ(c.realValue, agent->GetDouble(c.path)) << c.path;
        EXPECT_EQ(c.boolValue, agent->GetBool(c.path)) << c.path;
    }
    // The text points into the tree, not at a copy.
    EXPECT_EQ(session.FindNode("result/text")->text, agent->GetString("result/text"));
    // The agent only borrows the session, a local object, so it is released before the session
    // leaves scope.
    agent->Release();
}

// Numbers at the edges of the kinds: the sign of a negative zero survives, and a
// number outside 64 bits reads as 0 through GetInt64 whichever side it lies on.
TEST(DataAgent, NumbersAtTheEdgesOfTheirKinds) {
    struct Case {
        const char* number;
        int intValue;
        long long int64Value;
        double realValue;
        const char* fault;
    } cases[] = {
        {"-0.0", 0, 0, -0.0, "the sign of a negative zero is lost"},
        {"-0.0e3", 0, 0, -0.0, "the sign of a negative zero is lost"},
        {"-9223372036854775808", 0, INT64_MIN, -9223372036854775808.0, "the smallest 64-bit number is lost"},
        {"-9223372036854775809", 0, 0, -9223372036854775809.0, "one below 64 bits reads as the smallest"},
        {"-9223372036854775900", 0, 0, -9223372036854775900.0, "a number below 64 bits reads as the smallest"},
        {"9223372036854775807", 0, INT64_MAX, 9223372036854775807.0, "the largest 64-bit number is lost"},
        {"9223372036854775808", 0, 0, 9223372036854775808.0, "one above 64 bits is read"},
        {"1e18", 0, 1000000000000000000LL, 1e18, "an integral number in exponent form is lost"},
        {"2.0", 2, 0, 2.0, "an integral real within 32 bits is not an int"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        AnswerSession session(Envelope(200, std::string("{\"n\":") + c.number + "}"));
        ORQM::IDataAgent* agent = ORQM::MakeBorrowingDataAgent(&session);
        ASSERT_NE(nullptr, agent);
        EXPECT_EQ(c.intValue, agent->GetInt("result/n")) << c.number;
        EXPECT_EQ(c.int64Value, agent->GetInt64("result/n")) << c.number;
        const double real = agent->GetDouble("result/n");
        EXPECT_DOUBLE_EQ(c.realValue, real) << c.number;
        EXPECT_EQ(std::signbit(c.realValue), std::signbit(real)) << c.number;
        agent->Release();
    }
}

TEST(DataAgent, WithoutSessionGivesNullTextAndZeros) {
    orqtest::AssertCounter asserts;
    ORQM::IDataAgent* agent = ORQM::MakeOwningDataAgent(nullptr);
    ASSERT_NE(nullptr, agent);
    // Counted before any read, so the one soft assertion comes from making the agent without a
    // session, not from the getters.
    EXPECT_EQ(1u, asserts.Failed());
    // Null only because there is no session at all; with a session, a path that is not found reads
    // as "".
    EXPECT_EQ(nullptr, agent->GetString("result"));
    EXPECT_EQ(0, agent->GetCount("result"));
    EXPECT_EQ(0, agent->GetInt("result"));
    EXPECT_EQ(0, agent->GetInt64("result"));
    EXPECT_EQ(0.0, agent->GetDouble("result"));
    EXPECT_FALSE(agent->GetBool("result"));
    agent->Release();
}

TEST(DataAgent, SessionWithoutTreeReadsDefaultsSilently) {
    AnswerSession session;
    orqtest::LogCapture log;
    ORQM::IDataAgent* agent = ORQM::MakeBorrowingDataAgent(&session);
    EXPECT_STREQ("", agent->GetString("result/x"));
    EXPECT_EQ(0, agent->GetCount("result"));
    EXPECT_TRUE(log.Records().empty());
    agent->Release();
}

TEST(DataAgent, OnlyOwningAgentsDestroyTheirSession) {
    g_destroyed = 0;
    auto borrowed = std::make_unique<AnswerSession>(Envelope(200, "{\"a\":\"b\"}"));
    ORQM::IDataAgent* lender = ORQM::MakeBorrowingDataAgent(borrowed.get());
    lender->Release();
    EXPECT_EQ(0, g_destroyed);
    EXPECT_EQ("b", borrowed->FindText("result/a"));  // still whole after the agent went

    ORQM::IDataAgent* owner = ORQM::MakeOwningDataAgent(std::make_unique<AnswerSession>(Envelope(200, "{}")));
    // Handing the session over must not end it; the count moves to 1 only when the owning agent is
    // released.
    EXPECT_EQ(0, g_destroyed);
    owner->Release();
    EXPECT_EQ(1, g_destroyed);
}

class SearchAgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.UseAsService();
        // The handler reads the answer afresh for each request, so a call to Answer changes the
        // reply to the next NextPage without a new route.
        server.Route("GET", "/list", [this](const orqtest::RecordedRequest&) {
            std::lock_guard<std::mutex> guard(answerLock);
            return orqtest::Reply{200, answer};
        });
        g_destroyed = 0;
        search = ORQM::MakeSearchAgent(std::make_unique<PageQuery>());
        ASSERT_NE(nullptr, search);
    }
    void TearDown() override {
        if (search) search->Release();
        EXPECT_EQ(1, g_destroyed);  // the search agent ends its query, page agents do not
    }

    std::string LastTarget() const { return server.LastRequest().target; }
    void Answer(const std::string& text) {
        std::lock_guard<std::mutex> guard(answerLock);
        answer = text;
    }

    orqtest::TestClock clock;
    TlsServer server;
    std::mutex answerLock;  // the server thread reads the answer
    std::string answer = Envelope(200, "[{\"id\":\"p\"}]");
    ORQM::ISearchAgent* search = nullptr;
};

TEST_F(SearchAgentTest, PagesAdvanceOnlyOnSuccess) {
    // The page number is that of the last page read, so 0 means none yet and the first NextPage
    // asks for page 1.
    EXPECT_EQ(0, search->GetPage());
    EXPECT_EQ(20, search->GetPageSize());

    ORQM::IDataAgent* first = search->NextPage();
    ASSERT_NE(nullptr, first);
    EXPECT_EQ("/list?pageNumber=1&pageSize=20", LastTarget());
    EXPECT_EQ(1, search->GetPage());
    EXPECT_STREQ("p", first->GetString("result/[0]/id"));

    struct Case {
        const char* name;
        std::string answer;
    } failures[] = {
        {"error code", Envelope(500, "")},
        {"code 0 is not success here", Envelope(0, "[{\"id\":\"zero\"}]")},
        {"unreadable", "not json"},
    };
    // A failed request leaves the page at 1, so all three rounds ask for page 2.
    for (const Case& c : failures) {
        Answer(c.answer);
        EXPECT_EQ(nullptr, search->NextPage()) << c.name;
        EXPECT_EQ("/list?pageNumber=2&pageSize=20", LastTarget()) << c.name;  // the same page again
        EXPECT_EQ(1, search->GetPage()) << c.name;
    }
    // The first page's tree went before the last request, which left no tree.
    EXPECT_STREQ("", first->GetString("result/[0]/id"));
    EXPECT_EQ(0, first->GetCount("result"));

    Answer(Envelope(200, "[{\"id\":\"q\"}]"));
    // SetPage names the page taken as already read: after 4, the next request is for page 5.
    search->SetPage(4);
    search->SetPageSize(7);
    ORQM::IDataAgent* fifth = search->NextPage();
    ASSERT_NE(nullptr, fifth);
    EXPECT_EQ("/list?pageNumber=5&pageSize=7", LastTarget());
    EXPECT_EQ(5, search->GetPage());
    EXPECT_EQ(7, search->GetPageSize());
    EXPECT_STREQ("q", fifth->GetString("result/[0]/id"));
    EXPECT_STREQ("q", first->GetString("result/[0]/id"));  // both read the query's current page

    first->Release();
    fifth->Release();
    EXPECT_EQ(0, g_destroyed);
}

TEST_F(SearchAgentTest, ExtremePagesAreSentAsSet) {
    // NextPage adds one to whatever was set, so -1 asks for page 0, and the size of 0 is sent
    // without being replaced by a default.
    search->SetPage(-1);
    search->SetPageSize(0);
    ORQM::IDataAgent* page = search->NextPage();
    ASSERT_NE(nullptr, page);
    EXPECT_EQ("/list?pageNumber=0&pageSize=0", LastTarget());
    page->Release();

    search->SetPage(INT32_MAX);  // wraps instead of overflowing
    page = search->NextPage();
    ASSERT_NE(nullptr, page);
    EXPECT_EQ("/list?pageNumber=-2147483648&pageSize=0", LastTarget());
    // The wrapped number is also kept as the current page once the request succeeds.
    EXPECT_EQ(INT32_MIN, search->GetPage());
    page->Release();
}

}  // namespace
