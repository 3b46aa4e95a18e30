// The coupon, member profile and file-hash sessions against the loopback server.
#include <gtest/gtest.h>

#include "common/LiveManager.h"
#include "session/AnsweringService.h"
#include "session/QueryEndpoints.h"

namespace {

using orqtest::RecordedRequest;
using orqtest::TlsServer;

class QueryEndpointsTest : public orqtest::AnsweringServiceTest {
protected:
    QueryEndpointsTest() : AnsweringServiceTest("/*", "[]", "{}") {}
};

TEST_F(QueryEndpointsTest, CouponIdsSplitAtEveryComma) {
    struct Case {
        const char* ids;
        const char* body;
    } cases[] = {
        {"a,b", "{\"couponIds\":[\"a\",\"b\"]}\n"},
        {"a,,b", "{\"couponIds\":[\"a\",\"\",\"b\"]}\n"},       // an inner empty piece is kept
        {"a,b,", "{\"couponIds\":[\"a\",\"b\"]}\n"},           // the trailing empty piece is not
        {",a", "{\"couponIds\":[\"\",\"a\"]}\n"},              // a leading empty piece is
        {"a", "{\"couponIds\":[\"a\"]}\n"},
        {"x&y z", "{\"couponIds\":[\"x&y z\"]}\n"},           // bodies carry text as it is
    };
    for (const Case& c : cases) {
        ORQM::CCoupons session(orqtest::LiveState(), c.ids);
        const RecordedRequest req = Run(session);
        EXPECT_EQ("POST", req.method) << c.ids;
        EXPECT_EQ("/api/buyer/promotion/coupon/receive/coupons", req.target) << c.ids;
        EXPECT_EQ(c.body, req.body) << c.ids;
        EXPECT_EQ("application/json", req.Header("Content-Type")) << c.ids;
    }
}

TEST_F(QueryEndpointsTest, GetTargets) {
    // An empty status drops memberCouponStatus from the URL instead of sending it empty. The page
    // values 0 and 20 are the session's defaults.
    ORQM::CCouponsQuery noStatus(orqtest::LiveState(), "");
    ORQM::CCouponsQuery status(orqtest::LiveState(), "1");
    ORQM::CCouponsQuery oddStatus(orqtest::LiveState(), "a b&c");
    // The paging fields are set after construction and still show in the target as 3 and 7, so the
    // URL is put together when the request is sent.
    oddStatus.pageNumber = 3;
    oddStatus.pageSize = 7;
    ORQM::CCustomInfo member(orqtest::LiveState());
    // All four special characters are encoded: / as %2F, the space as %20, & as %26 and = as %3D.
    ORQM::CHashQuery hash(orqtest::LiveState(), "k/1 &=");
    struct Case {
        ORQM::CSession* session;
        const char* target;
    } cases[] = {
        {&noStatus, "/api/buyer/promotion/coupon/getCoupons?pageNumber=0&pageSize=20"},
        {&status, "/api/buyer/promotion/coupon/getCoupons?pageNumber=0&pageSize=20&memberCouponStatus=1"},
        {&oddStatus, "/api/buyer/promotion/coupon/getCoupons?pageNumber=3&pageSize=7&memberCouponStatus=a%20b%26c"},
        {&member, "/api/buyer/ease/passport/member/info"},
        {&hash, "/api/buyer/filehash/kgg/hashkeys?hashKeyA=k%2F1%20%26%3D"},
    };
    for (const Case& c : cases) {
        const RecordedRequest req = Run(*c.session);
        EXPECT_EQ("GET", req.method) << c.target;
        EXPECT_EQ(c.target, req.target);
        EXPECT_EQ("", req.body) << c.target;
    }
}

TEST_F(QueryEndpointsTest, HashStoreSendsPairsInByteOrderWithoutToken) {
    // The pairs are given out of order on purpose. By first byte the keys sort as W (0x57), w
    // (0x77), x (0x78) and then 0xC3, whatever order they were listed in.
    ORQM::CHashStore session(orqtest::LiveState(), {{"x", "y"}, {"w", "z"}, {"\xC3\xA9", "e"}, {"W", "u"}});
    const RecordedRequest req = Run(session);
    EXPECT_EQ("POST", req.method);
    EXPECT_EQ("/api/buyer/filehash/kgg/save", req.target);
    // Upper case before lower case, and a UTF-8 lead byte after both.
    EXPECT_EQ("[{\"hashKeyA\":\"W\",\"hashKeyB\":\"u\"},{\"hashKeyA\":\"w\",\"hashKeyB\":\"z\"},"
              "{\"hashKeyA\":\"x\",\"hashKeyB\":\"y\"},{\"hashKeyA\":\"\\u00e9\",\"hashKeyB\":\"e\"}]\n",
              req.body);
    EXPECT_FALSE(req.HasHeader("accessToken"));
}

TEST_F(QueryEndpointsTest, EmptyRequiredInputsAreReportedAndStillSent) {
    // One counter spans the whole test, so the expected numbers add up: 1 for the empty map, 2
    // once the empty key follows, and still 2 after the optional filter.
    orqtest::AssertCounter asserts;
    ORQM::CHashStore store{orqtest::LiveState(), ORQM::FieldMap()};
    EXPECT_EQ(1u, asserts.Failed());
    // With no pairs the body is still valid JSON, an empty array and its newline.
    EXPECT_EQ("[]\n", Run(store).body);

    ORQM::CHashQuery query(orqtest::LiveState(), "");
    EXPECT_EQ(2u, asserts.Failed());
    // Unlike the optional coupon status, the required key keeps its parameter name in the URL even
    // when the value is empty.
    EXPECT_EQ("/api/buyer/filehash/kgg/hashkeys?hashKeyA=", Run(query).target);

    ORQM::CCouponsQuery noFilter(orqtest::LiveState(), "");  // the filter is optional
    EXPECT_EQ(2u, asserts.Failed());
}

TEST_F(QueryEndpointsTest, EmptyResultListHasNoFirstKey) {
    ORQM::CHashQuery query(orqtest::LiveState(), "k");
    // The fixture's GET answer is an empty list, so the call succeeds but the result has no
    // element [0].
    Run(query);
    EXPECT_EQ(nullptr, query.FindNode("result/[0]/hashKeyB"));
    // FindText gives an empty text for a missing node, so only FindNode can tell a missing key
    // from an empty one.
    EXPECT_EQ("", query.FindText("result/[0]/hashKeyB"));
}

}  // namespace
