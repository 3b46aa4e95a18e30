// The Windows adapter sources over a stand-in machine: the device set, its drivers,
// the IP adapter list and the registry answer from tables, on every platform. A real
// Windows machine (or Wine) shows only the adapters it has, never these corners.
#include "device/WindowsAdapterRules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "device/AdapterCandidateChecks.h"

namespace ORQM {
namespace {

struct DriverAnswer {
    bool ok;  // false: the driver refuses the query, whatever the bytes say
    unsigned char address[6];
};

struct FakeDevice {
    const char16_t* firstLocationPath;  // null: the property cannot be read
    const char16_t* instanceId;         // null: the id cannot be read
    bool hasInterface;                  // an interface at the device's own index
    bool driverOpens;
    DriverAnswer permanent;
    DriverAnswer current;
};

struct FakeIpAdapter {
    const char* name;
    uint32_t addressLength;
    unsigned char address[8];
    const char16_t* pnpInstanceId;  // null: no connection entry in the registry
    uint32_t pnpBytes;              // 0: the text's size with its terminator
};

// Every read is written to `calls`, so that tests can see what was asked and in
// which order.
class FakeDeviceSet final : public INdisDeviceSet {
public:
    FakeDeviceSet(const std::vector<FakeDevice>& devices, bool throwOnInstanceId, std::vector<std::string>& calls)
        : devices_(devices), throwOnInstanceId_(throwOnInstanceId), calls_(calls) {}
    ~FakeDeviceSet() override {
        EXPECT_FALSE(driverOpen_) << "a driver left open";
        calls_.push_back("release");
    }

    bool SelectDevice(uint32_t index) override {
        calls_.push_back("device " + std::to_string(index));
        device_ = index < devices_.size() ? &devices_[index] : nullptr;
        return device_ != nullptr;
    }
    bool ReadFirstLocationPath(std::u16string& firstPath) override {
        calls_.push_back("paths");
        if (!Found(device_) || device_->firstLocationPath == nullptr) return false;
        firstPath = device_->firstLocationPath;
        return true;
    }
    bool ReadInstanceId(std::u16string& instanceId) override {
        calls_.push_back("id");
        if (throwOnInstanceId_) throw std::bad_alloc();
        if (!Found(device_) || device_->instanceId == nullptr) return false;
        instanceId = device_->instanceId;
        return true;
    }
    bool SelectInterface(uint32_t index) override {
        calls_.push_back("interface " + std::to_string(index));
        interface_ = index < devices_.size() && devices_[index].hasInterface ? &devices_[index] : nullptr;
        return interface_ != nullptr;
    }
    bool OpenInterfaceDriver() override {
        calls_.push_back("open");
        EXPECT_FALSE(driverOpen_) << "a driver left open";
        if (!Found(interface_)) return false;
        driverOpen_ = interface_->driverOpens;
        return driverOpen_;
    }
    bool QueryDriverAddress(uint32_t oid, unsigned char address[6]) override {
        if (!driverOpen_) {
            ADD_FAILURE() << "query without an open driver";
            return false;
        }
        EXPECT_TRUE(oid == kOidPermanentAddress || oid == kOidCurrentAddress) << oid;
        const bool permanent = oid == kOidPermanentAddress;
        calls_.push_back(permanent ? "query permanent" : "query current");
        const DriverAnswer& answer = permanent ? interface_->permanent : interface_->current;
        std::memcpy(address, answer.address, 6);
        return answer.ok;
    }
    void CloseInterfaceDriver() override {
        calls_.push_back("close");
        EXPECT_TRUE(driverOpen_);
        driverOpen_ = false;
    }

private:
    // Reads of what the last selection did not find are faults of the sources.
    static bool Found(const FakeDevice* selected) {
        if (selected == nullptr) ADD_FAILURE() << "read of a device or interface that was not found";
        return selected != nullptr;
    }

    const std::vector<FakeDevice>& devices_;
    bool throwOnInstanceId_;
    std::vector<std::string>& calls_;
    const FakeDevice* device_ = nullptr;
    const FakeDevice* interface_ = nullptr;
    bool driverOpen_ = false;
};

class FakeWindowsReads final : public IWindowsAdapterReads {
public:
    bool IsVirtualPcGuest() override { return virtualPc; }
    bool IsVmwareGuest() override { return vmware; }
    std::unique_ptr<INdisDeviceSet> OpenNdisDeviceSet() override {
        calls.push_back("set");
        if (!setOpens) return nullptr;
        return std::make_unique<FakeDeviceSet>(devices, throwOnInstanceId, calls);
    }
    std::vector<IpAdapterEntry> ReadIpAdapters() override {
        calls.push_back("adapters");
        std::vector<IpAdapterEntry> entries;
        for (const FakeIpAdapter& a : adapters) {
            IpAdapterEntry entry{a.name, a.addressLength, {}};
            std::memcpy(entry.address, a.address, sizeof entry.address);
            entries.push_back(entry);
        }
        return entries;
    }
    bool ReadPnpInstanceId(const std::string& adapterName, PnpInstanceIdValue& value) override {
        calls.push_back("registry " + adapterName);
        for (const FakeIpAdapter& a : adapters) {
            if (adapterName != a.name) continue;
            if (a.pnpInstanceId == nullptr) return false;
            value.text = a.pnpInstanceId;
            value.bytes = a.pnpBytes != 0 ? a.pnpBytes : static_cast<uint32_t>(2 * (value.text.size() + 1));
            return true;
        }
        return false;
    }

    bool virtualPc = false;
    bool vmware = false;
    bool setOpens = true;
    bool throwOnInstanceId = false;
    std::vector<FakeDevice> devices;
    std::vector<FakeIpAdapter> adapters;
    std::vector<std::string> calls;
};

constexpr DriverAnswer kRefused = {false, {}};
constexpr DriverAnswer kZero = {true, {}};
constexpr DriverAnswer Answer(unsigned char last) {
    return {true, {0x00, 0x1B, 0x21, 0x00, 0x00, last}};
}

TEST(WindowsInterfaceList, KeepsLocatedDevicesByBurnedInThenCurrentAddress) {
    FakeWindowsReads reads;
    // clang-format off
    reads.devices = std::vector<FakeDevice>{
        //  first path   instance id             interface driver  permanent      current
        // The instance id's bus is read whatever its case.
        {u"PCIROOT(0)", u"pci\\ven_8086&dev_100e", true,  true,  Answer(0x01), Answer(0x99)},
        // No location path: skipped although its driver would answer.
        {nullptr,       u"PCI\\VEN_8086",          true,  true,  Answer(0x02), Answer(0x02)},
        // A first path that is empty counts as none.
        {u"",           u"PCI\\VEN_8086",          true,  true,  Answer(0x03), Answer(0x03)},
        // Instance id unreadable, or too short to name a bus.
        {u"PCIROOT(0)", nullptr,                   true,  true,  Answer(0x04), Answer(0x04)},
        {u"PCIROOT(0)", u"PC",                     true,  true,  Answer(0x05), Answer(0x05)},
        // No interface at the device's index, or a driver that cannot be opened.
        {u"PCIROOT(0)", u"PCI\\VEN_8086",          false, true,  Answer(0x06), Answer(0x06)},
        {u"PCIROOT(0)", u"PCI\\VEN_8086",          true,  false, Answer(0x07), Answer(0x07)},
        // Permanent address all zero: the current one names the adapter.
        {u"USBROOT(0)", u"Usb\\VID_0B95&PID_1790", true,  true,  kZero,        Answer(0x08)},
        // Permanent query refused, although its answer holds bytes.
        {u"ACPI(ISA)",  u"ISA\\PNP80D6",           true,  true,  {false, {0x00, 0x1B, 0x21, 0x00, 0x00, 0x77}},
                                                                               Answer(0x09)},
        // Both addresses zero, or the current query refused too: skipped.
        {u"PCIROOT(0)", u"PCI\\VEN_8086",          true,  true,  kZero,        kZero},
        {u"PCIROOT(0)", u"PCI\\VEN_8086",          true,  true,  kRefused,     {false, {0x00, 0x1B, 0x21, 0x00, 0x00, 0x66}}},
        // A bus of no rank.
        {u"ROOT(0)",    u"ROOT\\NET\\0000",        true,  true,  Answer(0x0C), kRefused},
    };
    // clang-format on
    CWindowsAdapterSources sources(reads);
    ExpectCandidates({{"00-1B-21-00-00-01", kBusPci},
                      {"00-1B-21-00-00-08", kBusUsb},
                      {"00-1B-21-00-00-09", kBusIsa},
                      {"00-1B-21-00-00-0C", kBusOther}},
                     sources.EnumNdisAdapters());
}

// The reads of one enumeration, in order: a rejected device costs no interface and no
// driver, a burned-in address spares the second query, every opened driver is closed,
// and the set is released once, after the end of the list.
TEST(WindowsInterfaceList, AsksInTheSystemsOrderAndReleasesWhatItOpened) {
    FakeWindowsReads reads;
    reads.devices = std::vector<FakeDevice>{
        {nullptr, u"PCI\\VEN_8086", true, true, Answer(0x01), kZero},
        {u"PCIROOT(0)", u"PCI\\VEN_8086", true, true, Answer(0x02), kZero},
        {u"PCIROOT(0)", u"PCI\\VEN_8086", true, true, kZero, Answer(0x03)},
        {u"PCIROOT(0)", u"PCI\\VEN_8086", true, true, kZero, kRefused},
        {u"PCIROOT(0)", u"PCI\\VEN_8086", true, false, Answer(0x04), kZero},
        {u"PCIROOT(0)", u"PCI\\VEN_8086", false, true, Answer(0x05), kZero},
    };
    CWindowsAdapterSources sources(reads);
    ExpectCandidates({{"00-1B-21-00-00-02", kBusPci}, {"00-1B-21-00-00-03", kBusPci}},
                     sources.EnumNdisAdapters());
    const std::vector<std::string> expected = {
        "set",
        "device 0", "paths",
        "device 1", "paths", "id", "interface 1", "open", "query permanent", "close",
        "device 2", "paths", "id", "interface 2", "open", "query permanent", "query current", "close",
        "device 3", "paths", "id", "interface 3", "open", "query permanent", "query current", "close",
        "device 4", "paths", "id", "interface 4", "open",
        "device 5", "paths", "id", "interface 5",
        "device 6",
        "release",
    };
    EXPECT_EQ(expected, reads.calls);
}

TEST(WindowsInterfaceList, LooksAtTheFirst255DevicesOnly) {
    FakeWindowsReads reads;
    for (int i = 0; i < 300; ++i) {
        const auto index = static_cast<unsigned char>(i);
        const auto page = static_cast<unsigned char>(i >> 8);
        reads.devices.push_back(
            {u"PCIROOT(0)", u"PCI\\VEN_8086", true, true, {true, {0x00, 0x1B, 0x21, 0x00, page, index}}, kZero});
    }
    CWindowsAdapterSources sources(reads);
    const std::vector<AdapterCandidate> candidates = sources.EnumNdisAdapters();
    ASSERT_EQ(kMaxDeviceIndexes, candidates.size());
    EXPECT_EQ("00-1B-21-00-00-00", candidates.front().macText);
    EXPECT_EQ("00-1B-21-00-00-FE", candidates.back().macText);
    auto asked = [&](const std::string& call) {
        return std::find(reads.calls.begin(), reads.calls.end(), call) != reads.calls.end();
    };
    EXPECT_TRUE(asked("device 254"));
    EXPECT_FALSE(asked("device 255"));
    EXPECT_EQ("release", reads.calls.back());
}

TEST(WindowsInterfaceList, WithoutASetNothingIsAskedAndAFailureStillReleasesIt) {
    FakeWindowsReads closed;
    closed.setOpens = false;
    closed.devices = std::vector<FakeDevice>{{u"PCIROOT(0)", u"PCI\\VEN_8086", true, true, Answer(0x01), kZero}};
    EXPECT_TRUE(CWindowsAdapterSources(closed).EnumNdisAdapters().empty());
    EXPECT_EQ(std::vector<std::string>{"set"}, closed.calls);

    // Exhausted memory mid-enumeration reaches the probe, which ends silently; the
    // set must not outlive it.
    FakeWindowsReads failing;
    failing.throwOnInstanceId = true;
    failing.devices = closed.devices;
    CWindowsAdapterSources sources(failing);
    EXPECT_THROW(sources.EnumNdisAdapters(), std::bad_alloc);
    EXPECT_EQ("release", failing.calls.back());
}

TEST(WindowsAdapterList, KeepsSixByteAddressesWithTheBusTheirEntryNames) {
    FakeWindowsReads reads;
    // clang-format off
    reads.adapters = std::vector<FakeIpAdapter>{
        //  name      length  address                                      PnpInstanceID                bytes
        {"{A0}",      6, {0x00, 0x1B, 0x21, 0x00, 0x00, 0x01},              u"PCI\\VEN_8086&DEV_100E",  0},
        // Not six bytes long: skipped, whatever the bytes.
        {"{A1}",      8, {0x00, 0x1B, 0x21, 0x00, 0x00, 0x02, 0x03, 0x04},  u"PCI\\VEN_8086",           0},
        {"{A2}",      0, {0x00, 0x1B, 0x21, 0x00, 0x00, 0x03},              u"PCI\\VEN_8086",           0},
        // All zero: skipped, even when bytes beyond the sixth are set.
        {"{A3}",      6, {0, 0, 0, 0, 0, 0, 0x07, 0x08},                    u"PCI\\VEN_8086",           0},
        // No connection entry: no bus.
        {"{A4}",      6, {0x00, 0x1B, 0x21, 0x00, 0x00, 0x04},              nullptr,                    0},
        // The entry is compared as written: a lower-case bus name is none.
        {"{A5}",      6, {0x00, 0x1B, 0x21, 0x00, 0x00, 0x05},              u"pci\\ven_8086",           0},
        {"{A6}",      6, {0x00, 0x1B, 0x21, 0x00, 0x00, 0x06},              u"USB\\VID_0B95",           0},
        {"{A7}",      6, {0x00, 0x1B, 0x21, 0x00, 0x00, 0x07},              u"ISA\\PNP80D6",            0},
        // Six bytes or fewer name no bus, whatever the text; seven do.
        {"{A8}",      6, {0x00, 0x1B, 0x21, 0x00, 0x00, 0x08},              u"PCI",                     6},
        {"{A9}",      6, {0x00, 0x1B, 0x21, 0x00, 0x00, 0x09},              u"PCI",                     7},
        {"{AA}",      6, {0x00, 0x1B, 0x21, 0x00, 0x00, 0x0A},              u"ROOT\\NET\\0000",         0},
    };
    // clang-format on
    CWindowsAdapterSources sources(reads);
    ExpectCandidates({{"00-1B-21-00-00-01", kBusPci},
                      {"00-1B-21-00-00-04", kBusOther},
                      {"00-1B-21-00-00-05", kBusOther},
                      {"00-1B-21-00-00-06", kBusUsb},
                      {"00-1B-21-00-00-07", kBusIsa},
                      {"00-1B-21-00-00-08", kBusOther},
                      {"00-1B-21-00-00-09", kBusPci},
                      {"00-1B-21-00-00-0A", kBusOther}},
                     sources.EnumIpAdapters());
    // One registry read per kept adapter, none for the skipped ones.
    const std::vector<std::string> expected = {"adapters",      "registry {A0}", "registry {A4}",
                                               "registry {A5}", "registry {A6}", "registry {A7}",
                                               "registry {A8}", "registry {A9}", "registry {AA}"};
    EXPECT_EQ(expected, reads.calls);
}

// The two lists through the choice of the process's probe: inside either guest the
// device set is never opened.
TEST(WindowsAdapterSources, GuestsSkipTheDeviceSet) {
    enum Machine { kHost, kVirtualPcGuest, kVmwareGuest };
    for (const Machine machine : {kHost, kVirtualPcGuest, kVmwareGuest}) {
        SCOPED_TRACE(machine);
        FakeWindowsReads reads;
        reads.virtualPc = machine == kVirtualPcGuest;
        reads.vmware = machine == kVmwareGuest;
        reads.devices = std::vector<FakeDevice>{{u"PCIROOT(0)", u"PCI\\VEN_8086", true, true, Answer(0x01), kZero}};
        reads.adapters = std::vector<FakeIpAdapter>{{"{A0}", 6, {0x02, 0x00, 0x4C, 0x4F, 0x4F, 0x50}, u"PCI\\VEN", 0}};
        CWindowsAdapterSources sources(reads);
        // On the host the device's burned-in address outranks the adapter list.
        EXPECT_EQ(machine == kHost ? "00-1B-21-00-00-01" : "02-00-4C-4F-4F-50", ChooseMacAddress(sources));
        const bool setAsked = std::find(reads.calls.begin(), reads.calls.end(), "set") != reads.calls.end();
        EXPECT_EQ(machine == kHost, setAsked);
    }
}

}  // namespace
}  // namespace ORQM
