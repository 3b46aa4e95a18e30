// Every fault the development service takes on demand, met by the module as a host
// meets it: through orq and the built library, against a service of its own.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "ToolsFixtures.h"

namespace {

using orqtest::COrqUser;
using orqtest::CServiceUnderTest;
using orqtest::Describe;
using orqtest::RunResult;

struct Case {
    const char* kind;
    const char* fault;                 // the orq dev fault command's arguments after "fault"
    std::vector<std::string> args;     // then this command
    bool signIn;
    int exitCode;
    const char* line;                  // expected on stdout (exit 0) or stderr
    const char* route;                 // requests counted at the service
    int requests;                      // how many reached it: the module's attempts
    const char* firstFault;            // what the service did to the first of them
};

TEST(FaultsThroughTheModule, EachKindIsMetAsTheModuleHandlesIt) {
    const Case cases[] = {
        // An answer, even one of failure, is never asked for again.
        {"status", "status 503 --route goods/get/v2 --times 1", {"product", "--v2", "r"}, false, 1,
         "the product record could not be read: the service answered code 503", "goods/get/v2", 1, "status 503"},
        {"status 401", "status 401 --route member/info --times 1", {"member"}, true, 3,
         "the service refused the kept sign-in", "member/info", 1, "status 401"},
        {"not-json", "not-json --route goods/get/v2 --times 1", {"product", "--v2", "r"}, false, 1,
         "the service's answer is not JSON", "goods/get/v2", 1, "not-json"},
        // No answer is tried again after the module's 5-second pause.
        {"empty", "empty --route goods/get/v2 --times 1", {"product", "--v2", "r"}, false, 0, "appId: 1001",
         "goods/get/v2", 2, "empty"},
        {"drop", "drop --route goods/get/v2 --times 1", {"product", "--v2", "r"}, false, 0, "appId: 1001",
         "goods/get/v2", 2, "drop"},
        // Past the module's 5-second read wait the attempt fails; within it, it is only slow.
        {"delay past the read wait", "delay 7 --route goods/get/v2 --times 1", {"product", "--v2", "r"}, false, 0,
         "appId: 1001", "goods/get/v2", 2, "delay 7 s"},
        {"delay within the read wait", "delay 2 --route goods/get/v2 --times 1", {"product", "--v2", "r"}, false, 0,
         "appId: 1001", "goods/get/v2", 1, "delay 2 s"},
        // The start-up's product read meets the certificate for another host first: orq
        // stops at that first attempt (another cannot mend it) and names the fix.
        {"wrong-host", "wrong-host --times 1", {"product"}, false, 1,
         "no answer from localhost:{PORT} after 1 attempt: host name mismatch; the service's certificate names "
         "another host", "", 1, "wrong-host"},
    };
    struct Run {
        std::unique_ptr<CServiceUnderTest> service;
        std::unique_ptr<COrqUser> user;
        RunResult set, result;
        std::string signIn;
    };
    std::vector<Run> runs(std::size(cases));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < std::size(cases); ++i) {
        threads.emplace_back([&, i] {
            Run& run = runs[i];
            run.service = std::make_unique<CServiceUnderTest>();
            if (!run.service->Started()) return;
            run.user = std::make_unique<COrqUser>("faults", *run.service);
            if (cases[i].signIn) run.signIn = run.user->SignIn(*run.service, "13900000009");
            std::vector<std::string> fault = {"dev", "fault"};
            std::istringstream words(cases[i].fault);
            for (std::string w; words >> w;) fault.push_back(w);
            run.set = run.user->Orq(fault);
            run.result = run.user->Orq(cases[i].args, "", 120);
        });
    }
    for (std::thread& t : threads) t.join();

    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        Run& run = runs[i];
        ASSERT_TRUE(run.service && run.service->Started()) << c.kind;
        ASSERT_EQ(run.signIn, "") << c.kind;
        ASSERT_EQ(run.set.exitCode, 0) << c.kind << ": orq dev fault " << c.fault << "\n" << Describe(run.set);
        EXPECT_EQ(run.result.exitCode, c.exitCode) << c.kind << "\n" << Describe(run.result);
        const std::string& shown = c.exitCode == 0 ? run.result.out : run.result.err;
        std::string line = c.line;
        const size_t port = line.find("{PORT}");
        if (port != std::string::npos) line.replace(port, 6, std::to_string(run.service->Port()));
        EXPECT_NE(shown.find(line), std::string::npos) << c.kind << ": expected \"" << line << "\"\n"
                                                       << Describe(run.result);
        std::vector<Json::Value> seen;
        for (const Json::Value& r : run.service->ClientRequests()) {
            const std::string path = r["path"].asString();
            if (*c.route ? path.find(c.route) != std::string::npos
                         : path == "(handshake)" || path.find("goods/get/orq-demo") != std::string::npos) {
                seen.push_back(r);
            }
        }
        ASSERT_EQ(static_cast<int>(seen.size()), c.requests) << c.kind << ": the module's attempts";
        EXPECT_EQ(seen[0]["fault"].asString(), c.firstFault) << c.kind;
        for (size_t k = 1; k < seen.size(); ++k) EXPECT_EQ(seen[k]["fault"].asString(), "") << c.kind;
    }
}

}  // namespace
