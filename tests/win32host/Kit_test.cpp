// The hosts built from the unpacked Windows kit alone (tests/win32host/KitBuild.cmake),
// run under Wine against a loopback service with this process's test CA in the user
// root store: each must start the manager, read the product record and the device key.
#include <gtest/gtest.h>

#include <string>

#include "common/ChildProcess.h"
#include "common/Fixtures.h"

namespace {

using orqtest::ChildProcess;
using orqtest::TlsServer;

const char kAppId[] = "4242";

struct KitHost {
    const char* name;     // the case's name
    const char* program;  // in the kit's bin folder, beside ORQPort.dll
    const char* args;     // what follows the program, if anything
};

// The Microsoft-ABI host three ways, and the example built with the GNU toolchain.
const KitHost kHosts[] = {
    {"MsAbiThroughOrqPortLib", "ms-abi-linked.exe", nullptr},
    {"MsAbiThroughGnuImportLibrary", "ms-abi-gnulib.exe", nullptr},
    {"MsAbiByGetProcAddress", "ms-abi-runtime.exe", nullptr},
    {"ExampleFromTheZip", "orq-example.exe", "kit"},
};

class KitHostTest : public ::testing::TestWithParam<KitHost> {
protected:
    void SetUp() override {
        server.RouteEnvelope("GET", "/api/buyer/goods/goods/get/kit", 200,
                             std::string("{\"appId\":\"") + kAppId + "\"}");
        orqtest::SetEnv("ORQ_SERVICE_URL", server.BaseUrl().c_str());
    }
    void TearDown() override { orqtest::SetEnv("ORQ_SERVICE_URL", nullptr); }

    TlsServer server;
};

TEST_P(KitHostTest, ReadsTheProductRecordAndTheDeviceKey) {
    const KitHost& host = GetParam();
    std::vector<std::string> command{std::string(ORQ_KIT_BIN) + "/" + host.program};
    if (host.args) command.push_back(host.args);
    ChildProcess child;
    ASSERT_TRUE(child.Start(command)) << child.How();
    child.Wait(120000);
    const std::string output = child.Output();
    EXPECT_TRUE(child.ExitedNormally() && child.ExitCode() == 0) << child.How() << "\n" << output;
    EXPECT_NE(output.find(std::string("appId: ") + kAppId), std::string::npos) << output;
    EXPECT_NE(output.find("version: ORQPort "), std::string::npos) << output;
    const size_t key = output.find("device key: ");
    ASSERT_NE(key, std::string::npos) << output;
    const std::string text = output.substr(key + 12, output.find_first_of("\r\n", key) - key - 12);
    EXPECT_TRUE(text.empty() || text.size() == 32) << "device key: '" << text << "'";
    size_t requests = 0;
    for (const auto& r : server.Requests()) requests += r.path == "/api/buyer/goods/goods/get/kit";
    EXPECT_GE(requests, 1u) << "the host never asked the service";
}

INSTANTIATE_TEST_SUITE_P(Kit, KitHostTest, ::testing::ValuesIn(kHosts),
                         [](const ::testing::TestParamInfo<KitHost>& info) { return std::string(info.param.name); });

}  // namespace
