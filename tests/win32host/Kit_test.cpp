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
    const char* program;  // in the kit's bin folder, beside ORQPort.dll
    const char* args;     // what follows the program, if anything
    const char* folder;   // where the program lies, when not in the kit's bin folder
};

// The Microsoft-ABI host three ways, and the example built with the GNU toolchain;
// each case below runs one.
const KitHost kThroughOrqPortLib = {"ms-abi-linked.exe", nullptr, nullptr};
const KitHost kThroughGnuImportLibrary = {"ms-abi-gnulib.exe", nullptr, nullptr};
const KitHost kByGetProcAddress = {"ms-abi-runtime.exe", nullptr, nullptr};
const KitHost kExample = {"orq-example.exe", "kit", nullptr};
// The multi-config project's builds, each beside the DLL its post-build step copied.
const KitHost kConsumerDebug = {"orq-consumer.exe", nullptr, ORQ_KIT_CONSUMER "/Debug"};
const KitHost kConsumerRelease = {"orq-consumer.exe", nullptr, ORQ_KIT_CONSUMER "/Release"};

class KitHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Besides the appId, values the Microsoft-ABI host reads back to the bit.
        server.RouteEnvelope("GET", "/api/buyer/goods/goods/get/kit", 200,
                             std::string("{\"appId\":\"") + kAppId +
                                 "\",\"big\":9007199254740993,\"ratio\":0.1,\"on\":true,\"off\":false,"
                                 "\"small\":-7,\"list\":[1,2,3]}");
        orqtest::SetEnv("ORQ_SERVICE_URL", server.BaseUrl().c_str());
    }
    void TearDown() override { orqtest::SetEnv("ORQ_SERVICE_URL", nullptr); }

    // The host must start the manager, read the product record and the device key.
    void ReadsTheProductRecordAndTheDeviceKey(const KitHost& host);

    TlsServer server;
};

void KitHostTest::ReadsTheProductRecordAndTheDeviceKey(const KitHost& host) {
    std::vector<std::string> command{std::string(host.folder ? host.folder : ORQ_KIT_BIN) + "/" + host.program};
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

TEST_F(KitHostTest, MsAbiHostThroughOrqPortLib) { ReadsTheProductRecordAndTheDeviceKey(kThroughOrqPortLib); }
TEST_F(KitHostTest, MsAbiHostThroughGnuImportLibrary) { ReadsTheProductRecordAndTheDeviceKey(kThroughGnuImportLibrary); }
TEST_F(KitHostTest, MsAbiHostByGetProcAddress) { ReadsTheProductRecordAndTheDeviceKey(kByGetProcAddress); }
TEST_F(KitHostTest, ExampleFromTheZip) { ReadsTheProductRecordAndTheDeviceKey(kExample); }
TEST_F(KitHostTest, MultiConfigConsumerDebug) { ReadsTheProductRecordAndTheDeviceKey(kConsumerDebug); }
TEST_F(KitHostTest, MultiConfigConsumerRelease) { ReadsTheProductRecordAndTheDeviceKey(kConsumerRelease); }

}  // namespace
