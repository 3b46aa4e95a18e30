// Drives the separately built host (abi_host) against the loopback service: the host
// checks the answers it reads through its own copy of the slot tables, this side checks
// that each slot sent the request it names, with its arguments in place.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ORQPort.h"
#include "common/Fixtures.h"
#include "common/Subprocess.h"

extern char** environ;

namespace {

using orqtest::RecordedRequest;
using orqtest::RunResult;
using orqtest::TlsServer;

// Runs `program args...` with this process's environment (service URL, HOME, trust
// file) changed by `environment`: "NAME=value" sets, a bare "NAME" removes. Collects
// standard output and standard error apart; a child ended by a signal has 128 and the
// signal as its exit code.
RunResult RunChild(const std::vector<std::string>& command, const std::vector<std::string>& environment = {}) {
    orqtest::Environment variables;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const size_t equals = entry.find('=');
        if (equals != std::string::npos) variables[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    for (const std::string& change : environment) {
        const size_t equals = change.find('=');
        if (equals == std::string::npos) {
            variables.erase(change);
        } else {
            variables[change.substr(0, equals)] = change.substr(equals + 1);
        }
    }
    return orqtest::Run(command, variables);
}

TEST(AbiHost, EverySlotReachesItsEndpointThroughTheHostsOwnDeclarations) {
    TlsServer server;
    server.UseAsService();
    server.RouteEnvelope("GET", "/api/buyer/goods/goods/get/abi", 200, "{\"appId\":\"5\"}");
    server.RouteEnvelope("GET", "/api/buyer/goods/goods/get/v2/abi", 200, "{\"name\":\"abi-v2\"}");
    server.RouteEnvelope("GET", "/api/buyer/filehash/kgg/hashkeys", 200, "[{\"hashKeyB\":\"kb-abi\"}]");
    server.RouteEnvelope("POST", "/api/buyer/filehash/kgg/save", 200, "");
    server.RouteEnvelope("GET", "/api/buyer/passport/member/wxScanQrcode", 200, "\"abi-qr\"");
    server.RouteEnvelope("GET", "/api/buyer/promotion/coupon/getCoupons", 200,
                         "{\"total\":3,\"big\":5000000000,\"ratio\":1.5,\"more\":true,"
                         "\"records\":[{\"id\":\"c1\"},{\"id\":\"c2\"}]}");
    server.RouteEnvelope("GET", "/api/buyer/order/order", 200, "{\"records\":[]}");
    server.RouteEnvelope("GET", "/api/buyer/ease/passport/member/info", 200, "{\"nickName\":\"abi-member\"}");
    server.RouteEnvelope("POST", "/api/buyer/promotion/coupon/receive/coupons", 200, "{\"received\":2}");
    server.RouteEnvelope("POST", "/api/common/point/save", 200, "");

    const RunResult child = RunChild({ORQ_ABI_HOST, ORQ_ABI_MODULE});
    ASSERT_EQ(0, child.exitCode) << child.out << child.err;

    // The same machine gives the child the same device key as this process.
    const std::string deviceKey = ORQGetDeviceKey();
    struct Case {
        const char* method;
        std::string target;
        const char* token;  // value of "accessToken"; null: the header must be absent
        const char* body;   // exact body; null: checked below
        const char* fault;
    } cases[] = {
        {"GET", "/api/buyer/goods/goods/get/abi", nullptr, "", "ORQInit lost its name"},
        {"GET", "/api/buyer/filehash/kgg/hashkeys?hashKeyA=k%20A", nullptr, "", "QueryHashKey slot or encoding"},
        {"GET", "/api/buyer/passport/member/wxScanQrcode?sceneStr=abi@" + deviceKey, nullptr, "",
         "CreateWeChatLogin/GetQrCode slot"},
        {"GET", "/api/buyer/goods/goods/get/v2/abi?ct=1", nullptr, "", "QueryProductInfoV2 slot"},
        {"GET", "/api/buyer/promotion/coupon/getCoupons?pageNumber=4&pageSize=5&memberCouponStatus=1", "abiAccess",
         "", "QueryCoupons or SetPage/SetPageSize slots swapped"},
        {"GET", "/api/buyer/order/order?pageNumber=1&pageSize=20&orderSn=sn-abi&goodsId=abi", "abiAccess", "",
         "QueryOrders slot"},
        {"GET", "/api/buyer/ease/passport/member/info", "abiAccess", "", "QueryMemberInfo slot"},
        {"POST", "/api/buyer/promotion/coupon/receive/coupons", "abiAccess", "{\"couponIds\":[\"c1\",\"c2\"]}\n",
         "ReceiveCoupons slot"},
        {"POST", "/api/buyer/filehash/kgg/save", nullptr,
         "[{\"hashKeyA\":\"a1\",\"hashKeyB\":\"b1\"},{\"hashKeyA\":\"a2\",\"hashKeyB\":\"b2\"}]\n",
         "StoreHashKeys arrays or count misread"},
        {"POST", "/api/common/point/save", nullptr, nullptr, "the committed event was not sent at Release"},
    };

    const std::vector<RecordedRequest> requests = server.Requests();
    EXPECT_EQ(sizeof cases / sizeof cases[0], requests.size()) << "a slot sent a request another slot owns";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        size_t seen = 0;
        for (const RecordedRequest& r : requests) {
            if (r.target != c.target) continue;
            ++seen;
            EXPECT_EQ(c.method, r.method) << c.target;
            if (c.token) {
                EXPECT_EQ(c.token, r.Header("accessToken")) << c.target;
            } else {
                EXPECT_FALSE(r.HasHeader("accessToken")) << c.target;
            }
            if (c.body) {
                EXPECT_EQ(c.body, r.body) << c.target;
            } else {
                EXPECT_NE(std::string::npos, r.body.find("\"abiKey\":\"abiValue\"")) << r.body;
                EXPECT_NE(std::string::npos, r.body.find("\"appId\":5")) << r.body;
            }
        }
        EXPECT_EQ(1u, seen) << c.target;
    }
}

// The lines of the default sink in a child's standard error: "date time TAG thread
// source:line text".
std::vector<std::string> ModuleLines(const std::string& errors) {
    static const std::regex kLine("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} (INFO|WARN|EROR) \\d+ \\S+:\\d+ .*");
    std::vector<std::string> lines;
    std::istringstream in(errors);
    for (std::string line; std::getline(in, line);) {
        if (std::regex_match(line, kLine)) lines.push_back(line);
    }
    return lines;
}

size_t CountContaining(const std::vector<std::string>& lines, const std::string& part) {
    size_t n = 0;
    for (const std::string& line : lines) n += line.find(part) != std::string::npos;
    return n;
}

// The example host run the way a host developer runs it, with the default sink's
// settings in its environment: quiet by default, level names understood, a value it
// does not know reported once.
TEST(ExampleHost, DefaultSinkWritesWarningsAndErrorsAndUnderstandsLevelNames) {
    TlsServer server;
    server.UseAsService();
    server.RouteEnvelope("GET", "/api/buyer/goods/goods/get/abi", 200, "{\"appId\":\"5\"}");
    server.RouteEnvelope("GET", "/api/buyer/goods/goods/get/broken", 500, "");
    const std::string started = "[INFO] ORQ ORQPort ";
    const std::string failed = "[EROR] ProductInfo section failed";
    const std::string warned = "[WARN] Response error 500";
    const std::string unknown = "ORQ_LOG_LEVEL";
    const std::string information = " INFO ";  // the level column of any information line
    struct Case {
        const char* fault;
        std::string level;  // ORQ_LOG_LEVEL; empty: not set
        const char* app;    // "abi" starts, "broken" fails with code 500
        std::vector<std::string> present;  // each in exactly one line of the default sink
        std::vector<std::string> absent;   // in no line
    } cases[] = {
        {"the default writes information lines", "", "abi", {}, {started, unknown}},
        {"the default hides warnings or errors", "", "broken", {warned, failed}, {information, unknown}},
        {"a level name in any case is not understood", "Info", "abi", {started}, {unknown}},
        {"the number 2 no longer means information", "2", "abi", {started}, {unknown}},
        {"warn hides warnings or shows information", "WARN", "broken", {warned, failed}, {information, unknown}},
        {"3 hides warnings or shows information", "3", "broken", {warned, failed}, {information, unknown}},
        {"error shows warnings", "error", "broken", {failed}, {warned, unknown}},
        {"4 shows warnings", "4", "broken", {failed}, {warned, unknown}},
        {"off writes errors", "Off", "broken", {}, {failed, unknown}},
        {"an unknown value is silent or not the default", "loud", "broken", {unknown, warned, failed}, {information}},
        {"a number out of range is taken", "1", "broken", {unknown, warned, failed}, {information}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fault) + " (ORQ_LOG_LEVEL=" + c.level + ")");
        const RunResult child =
            RunChild({ORQ_EXAMPLE_HOST, c.app}, {c.level.empty() ? "ORQ_LOG_LEVEL" : "ORQ_LOG_LEVEL=" + c.level});
        EXPECT_EQ(std::string(c.app) == "abi" ? 0 : 1, child.exitCode) << child.out << child.err;
        const std::vector<std::string> lines = ModuleLines(child.err);
        for (const std::string& part : c.present) EXPECT_EQ(1u, CountContaining(lines, part)) << part << "\n" << child.err;
        for (const std::string& part : c.absent) EXPECT_EQ(0u, CountContaining(lines, part)) << part << "\n" << child.err;
    }
}

// ORQ_LOG_FILE takes the default sink's lines off standard error; a path too long to
// keep is reported once and standard error used.
TEST(ExampleHost, LogFileTakesTheLinesAndATooLongPathIsReported) {
    TlsServer server;
    server.UseAsService();
    server.RouteEnvelope("GET", "/api/buyer/goods/goods/get/broken", 500, "");
    const std::string failed = "[EROR] ProductInfo section failed";
    const std::string file = orqtest::TempDir() + "/example.log";

    RunResult child = RunChild({ORQ_EXAMPLE_HOST, "broken"}, {"ORQ_LOG_LEVEL", "ORQ_LOG_FILE=" + file});
    EXPECT_EQ(1, child.exitCode) << child.out << child.err;
    EXPECT_EQ(0u, ModuleLines(child.err).size()) << child.err;
    const std::string written = orqtest::ReadWholeFile(file);
    EXPECT_EQ(1u, CountContaining(ModuleLines(written), failed)) << written;

    const std::string tooLong = orqtest::TempDir() + "/" + std::string(5000, 'x');
    child = RunChild({ORQ_EXAMPLE_HOST, "broken"}, {"ORQ_LOG_LEVEL", "ORQ_LOG_FILE=" + tooLong});
    const std::vector<std::string> lines = ModuleLines(child.err);
    EXPECT_EQ(1u, CountContaining(lines, "ORQ_LOG_FILE is longer than")) << child.err;
    EXPECT_EQ(1u, CountContaining(lines, failed)) << child.err;
}

// A service's page with line ends of its own and a forged log line in it: in the log
// file every line is still one of the module's, the page's line ends escaped.
TEST(ExampleHost, TheServicesLineEndsStayInsideOneLineOfTheLogFile) {
    TlsServer server;
    server.UseAsService();
    const std::string forged = "2027-01-01 00:00:00.000 EROR 1 forged.cpp:1 [EROR] forged";
    server.RouteReply("GET", "/api/buyer/goods/goods/get/forge",
                      orqtest::Reply{200, "<html>\r\n" + forged + "\n</html>", "text/html"});
    const std::string file = orqtest::TempDir() + "/forged.log";
    const RunResult child = RunChild({ORQ_EXAMPLE_HOST, "forge"}, {"ORQ_LOG_LEVEL", "ORQ_LOG_FILE=" + file});
    EXPECT_EQ(1, child.exitCode) << child.out << child.err;
    const std::string written = orqtest::ReadWholeFile(file);
    std::istringstream in(written);
    size_t lines = 0;
    for (std::string line; std::getline(in, line); ++lines) {
        EXPECT_EQ(1u, ModuleLines(line).size()) << "not a line of the module: " << line;
        EXPECT_EQ(std::string::npos, line.find('\r')) << line;
    }
    EXPECT_GT(lines, 0u);
    EXPECT_EQ(1u, CountContaining(ModuleLines(written), "[EROR] parse failed[<html>\\r\\n" + forged + "\\n</html>]"))
        << written;
}

// What a host developer sees on a good run at the default level: the example's own
// lines and nothing from the module.
TEST(ExampleHost, SuccessfulRunAtTheDefaultLevelPrintsOnlyItsOwnLines) {
    TlsServer server;
    server.UseAsService();
    server.RouteEnvelope("GET", "/api/buyer/goods/goods/get/abi", 200, "{\"appId\":\"5\"}");
    server.RouteEnvelope("POST", "/api/common/point/save", 200, "");
    const RunResult child = RunChild({ORQ_EXAMPLE_HOST, "abi"}, {"ORQ_LOG_LEVEL", "ORQ_LOG_FILE"});
    ASSERT_EQ(0, child.exitCode) << child.out << child.err;
    EXPECT_EQ("", child.err);
    EXPECT_NE(std::string::npos, child.out.find("appId: 5\n")) << child.out;
    std::istringstream out(child.out);
    for (std::string line; std::getline(out, line);) {
        EXPECT_TRUE(line.rfind("version: ", 0) == 0 || line.rfind("device key: ", 0) == 0 || line.rfind("appId: ", 0) == 0)
            << line;
    }
}

// With -v the example hands the module a log handler: every line, at every level
// whatever ORQ_LOG_LEVEL says, reaches the host's own log and none the default sink.
TEST(ExampleHost, HandlerTakesEveryLevelInPlaceOfTheDefaultSink) {
    TlsServer server;
    server.UseAsService();
    server.RouteEnvelope("GET", "/api/buyer/goods/goods/get/abi", 200, "{\"appId\":\"5\"}");
    server.RouteEnvelope("GET", "/api/buyer/goods/goods/get/broken", 500, "");
    struct Case {
        const char* app;
        const char* level;
        std::vector<std::string> expected;  // each in exactly one line the handler wrote
    } cases[] = {
        {"abi", "ORQ_LOG_LEVEL=off", {"orq-example: module info: dllmain.cpp:", "[INFO] ORQ ORQPort ",
                                      "orq-example: module info: ThreadBase.cpp:", "Info: UserThread appManager startup"}},
        {"broken", "ORQ_LOG_LEVEL=error", {"orq-example: module warning: Envelope.cpp:", "[WARN] Response error 500",
                                           "orq-example: module error: AppManager.cpp:", "[EROR] ProductInfo section failed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.app) + " with " + c.level);
        const RunResult child = RunChild({ORQ_EXAMPLE_HOST, "-v", c.app}, {c.level});
        EXPECT_EQ(std::string(c.app) == "abi" ? 0 : 1, child.exitCode) << child.out << child.err;
        EXPECT_EQ(0u, ModuleLines(child.err).size()) << "the default sink wrote:\n" << child.err;
        std::vector<std::string> lines;
        std::istringstream in(child.err);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        for (size_t i = 0; i + 1 < c.expected.size(); i += 2) {
            size_t matching = 0;
            for (const std::string& line : lines) {
                matching += line.find(c.expected[i]) == 0 && line.find(c.expected[i + 1]) != std::string::npos;
            }
            EXPECT_EQ(1u, matching) << c.expected[i] << "..." << c.expected[i + 1] << "\n" << child.err;
        }
    }
}

}  // namespace
