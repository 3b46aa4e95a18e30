// The Linux adapter sources over a stand-in interfaces directory and driver.
#include "device/DeviceSources_linux.h"

#include <gtest/gtest.h>
#include <net/if_arp.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "device/AdapterCandidateChecks.h"

namespace ORQM {
namespace {

namespace fs = std::filesystem;

struct FakeInterface {
    const char* name;
    const char* subsystem;  // null: no device behind the interface
    bool permanentOk;
    unsigned char permanent[6];
    bool currentOk;
    unsigned char current[6];
    int linkType;
};

// The driver side of the table: what ethtool and SIOCGIFHWADDR would answer.
class FakeReads final : public INetInterfaceReads {
public:
    explicit FakeReads(const std::vector<FakeInterface>& interfaces) : interfaces_(interfaces) {}

    std::vector<std::string> InterfaceNames() override {
        std::vector<std::string> names;
        for (const FakeInterface& i : interfaces_) names.push_back(i.name);
        return names;
    }
    bool ReadPermanentAddress(const std::string& name, unsigned char mac[6]) override {
        const FakeInterface* i = Find(name);
        if (i == nullptr || !i->permanentOk) return false;
        std::memcpy(mac, i->permanent, 6);
        return true;
    }
    bool ReadCurrentAddress(const std::string& name, unsigned char mac[6], int& linkType) override {
        const FakeInterface* i = Find(name);
        if (i == nullptr || !i->currentOk) return false;
        std::memcpy(mac, i->current, 6);
        linkType = i->linkType;
        return true;
    }

private:
    const FakeInterface* Find(const std::string& name) const {
        for (const FakeInterface& i : interfaces_) {
            if (name == i.name) return &i;
        }
        return nullptr;
    }
    std::vector<FakeInterface> interfaces_;
};

// The kernel's interface index order, deliberately not alphabetical.
// clang-format off
const std::vector<FakeInterface> kMachine = {
    //  name     device    permanent read and bytes                      current read and bytes              link
    {"lo",    nullptr,  false, {},                                  true, {},                                   ARPHRD_LOOPBACK},
    {"wlan0", "usb",    true,  {0x00, 0x0F, 0x00, 0x00, 0x00, 0x03}, true, {0x00, 0x0F, 0x00, 0x00, 0x00, 0x03}, ARPHRD_ETHER},
    // Burned-in address reads as zero: the current one stands in.
    {"eth1",  "pci",    true,  {},                                  true, {0x52, 0x54, 0x00, 0x00, 0x00, 0x01}, ARPHRD_ETHER},
    // Both addresses zero: in neither list.
    {"eth2",  "pci",    false, {},                                  true, {},                                   ARPHRD_ETHER},
    // The permanent address names the adapter even after the address in use changed.
    {"eth0",  "pci",    true,  {0x00, 0x1B, 0x21, 0x00, 0x00, 0x00}, true, {0x02, 0x00, 0x00, 0x00, 0x00, 0x0E}, ARPHRD_ETHER},
    {"br0",   nullptr,  false, {},                                  true, {0x02, 0x42, 0x00, 0x00, 0x00, 0x0B}, ARPHRD_ETHER},
    // A device on a bus of no rank.
    {"eth3",  "virtio", true,  {0x52, 0x54, 0x00, 0x00, 0x00, 0x03}, true, {0x52, 0x54, 0x00, 0x00, 0x00, 0x03}, ARPHRD_ETHER},
    // Not an Ethernet link: its address in use is no MAC.
    {"ib0",   "pci",    false, {},                                  true, {0x80, 0x00, 0x02, 0x08, 0xFE, 0x80}, ARPHRD_INFINIBAND},
};
// clang-format on

class LinuxAdapterSourcesTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/orq-netclass-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        root_ = pattern;
        for (const FakeInterface& i : kMachine) {
            const fs::path interfaceDir = root_ / "class" / i.name;
            fs::create_directories(interfaceDir);
            if (i.subsystem == nullptr) continue;
            const fs::path bus = root_ / "bus" / i.subsystem;
            fs::create_directories(bus);
            fs::create_directories(interfaceDir / "device");
            fs::create_directory_symlink(bus, interfaceDir / "device" / "subsystem");
        }
    }
    void TearDown() override {
        std::error_code ignored;
        if (!root_.empty()) fs::remove_all(root_, ignored);
    }

    fs::path root_;
    FakeReads reads_{kMachine};
};

TEST_F(LinuxAdapterSourcesTest, InterfaceListHoldsPhysicalDevicesByBurnedInAddress) {
    CLinuxAdapterSources sources((root_ / "class").string(), reads_);
    ExpectCandidates({{"00-0F-00-00-00-03", kBusUsb},
                      {"52-54-00-00-00-01", kBusPci},
                      {"00-1B-21-00-00-00", kBusPci},
                      {"52-54-00-00-00-03", kBusOther}},
                     sources.EnumNdisAdapters());
}

TEST_F(LinuxAdapterSourcesTest, AdapterListHoldsEthernetLinksByAddressInUse) {
    CLinuxAdapterSources sources((root_ / "class").string(), reads_);
    ExpectCandidates({{"00-0F-00-00-00-03", kBusUsb},
                      {"52-54-00-00-00-01", kBusPci},
                      {"02-00-00-00-00-0E", kBusPci},
                      {"02-42-00-00-00-0B", kBusOther},
                      {"52-54-00-00-00-03", kBusOther}},
                     sources.EnumIpAdapters());
    EXPECT_EQ(kBusOther, sources.GetAdapterBusClass("missing0"));
}

// The real driver reads: the loopback interface exists in every network namespace.
TEST(SystemNetInterfaceReads, AnswerForLoopbackAndRefuseUnknownNames) {
    INetInterfaceReads& reads = SystemNetInterfaceReads();
    const std::vector<std::string> names = reads.InterfaceNames();
    ASSERT_NE(names.end(), std::find(names.begin(), names.end(), "lo"));

    unsigned char mac[6] = {1, 1, 1, 1, 1, 1};
    int linkType = 0;
    ASSERT_TRUE(reads.ReadCurrentAddress("lo", mac, linkType));
    EXPECT_EQ(ARPHRD_LOOPBACK, linkType);
    EXPECT_TRUE(IsZeroMac(mac));

    EXPECT_FALSE(reads.ReadCurrentAddress("orqmissing0", mac, linkType));
    EXPECT_FALSE(reads.ReadPermanentAddress("orqmissing0", mac));
    EXPECT_FALSE(reads.ReadCurrentAddress(std::string(64, 'x'), mac, linkType));
}

}  // namespace
}  // namespace ORQM
