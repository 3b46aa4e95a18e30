// Drives the separately built host (abi_host) against the loopback service: the host
// checks the answers it reads through its own copy of the slot tables, this side checks
// that each slot sent the request it names, with its arguments in place.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ORQPort.h"
#include "common/Fixtures.h"

extern char** environ;

namespace {

using orqtest::RecordedRequest;
using orqtest::TlsServer;

struct ChildResult {
    int exitCode = -1;  // -1 when the child did not exit normally
    std::string output;
};

// Runs `program args...` with this process's environment (service URL, HOME, trust
// file) and collects what it prints.
ChildResult RunChild(const std::vector<std::string>& command) {
    ChildResult result;
    int out[2];
    if (pipe(out) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> argv;
    for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        result.output = "posix_spawn failed";
        return result;
    }
    char buffer[4096];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) result.output.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) {
        result.output += "waitpid failed";
    } else if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.output += "host ended by signal " + std::to_string(WTERMSIG(status));
    }
    return result;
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

    const ChildResult child = RunChild({ORQ_ABI_HOST, ORQ_ABI_MODULE});
    ASSERT_EQ(0, child.exitCode) << child.output;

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

}  // namespace
