// The adapter choice, the MAC text and the device key, and the platform's own sources.
#include "device/DeviceIdentity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ORQM {
namespace {

// Six pairs of upper-case hex digits joined by hyphens; the key pattern below wants lower case and
// no separators.
const std::regex kMacPattern("^[0-9A-F]{2}(-[0-9A-F]{2}){5}$");
const std::regex kKeyPattern("^[0-9a-f]{32}$");

// Answers from fixed lists and records what the probe asked.
class FakeSources final : public IAdapterSources {
public:
    FakeSources(bool virtualPc, bool vmware, std::vector<AdapterCandidate> interfaces,
                std::vector<AdapterCandidate> adapters)
        : virtualPc_(virtualPc),
          vmware_(vmware),
          interfaces_(std::move(interfaces)),
          adapters_(std::move(adapters)) {}

    bool IsVirtualPcGuest() override {
        ++virtualPcAsked;
        return virtualPc_;
    }
    bool IsVmwareGuest() override {
        ++vmwareAsked;
        return vmware_;
    }
    std::vector<AdapterCandidate> EnumNdisAdapters() override {
        ++interfacesEnumerated;
        return interfaces_;
    }
    std::vector<AdapterCandidate> EnumIpAdapters() override {
        ++adaptersEnumerated;
        return adapters_;
    }

    // Raised by the calls above and read by the test after the choice, to show which sources were
    // consulted.
    int virtualPcAsked = 0;
    int vmwareAsked = 0;
    int interfacesEnumerated = 0;
    int adaptersEnumerated = 0;

private:
    bool virtualPc_;
    bool vmware_;
    std::vector<AdapterCandidate> interfaces_;
    std::vector<AdapterCandidate> adapters_;
};

const char kMacA[] = "00-1B-21-0A-00-01";
const char kMacB[] = "00-1B-21-0B-00-02";
const char kMacC[] = "00-1B-21-0C-00-03";

// Selects which of the two guest questions FakeSources answers with yes; for kHost both answers
// are no.
enum Machine { kHost, kVirtualPcGuest, kVmwareGuest };

// Checks the order of precedence: bus class first (PCI, ISA, USB, other), then the interface list
// before the adapter list, then the position in the list. In a guest the interface list does not
// count, so a USB adapter wins there over a PCI interface.
TEST(ChooseMacAddress, RanksByBusThenSourceThenOrder) {
    struct Case {
        const char* name;
        Machine machine;
        std::vector<AdapterCandidate> interfaces;
        std::vector<AdapterCandidate> adapters;
        std::string expected;
    };
    // clang-format off
    const Case cases[] = {
        {"bus outranks source: PCI in the adapter list beats USB in the interface list",
         kHost, {{kMacA, kBusUsb}}, {{kMacB, kBusPci}}, kMacB},
        {"lower index wins within a class, whatever precedes it in another",
         kHost, {{kMacC, kBusOther}, {kMacA, kBusPci}, {kMacB, kBusPci}}, {}, kMacA},
        {"interface list wins at the same class",
         kHost, {{kMacA, kBusIsa}}, {{kMacB, kBusIsa}}, kMacA},
        {"ISA beats USB across the lists",
         kHost, {{kMacA, kBusUsb}}, {{kMacB, kBusUsb}, {kMacC, kBusIsa}}, kMacC},
        {"an unknown bus is the last resort",
         kHost, {}, {{kMacC, kBusOther}}, kMacC},
        {"Virtual PC guest: interface list ignored",
         kVirtualPcGuest, {{kMacA, kBusPci}}, {{kMacB, kBusUsb}}, kMacB},
        {"VMware guest: interface list ignored",
         kVmwareGuest, {{kMacA, kBusPci}}, {{kMacB, kBusOther}}, kMacB},
        {"guest with nothing in the adapter list",
         kVmwareGuest, {{kMacA, kBusPci}}, {}, ""},
        {"no candidate at all",
         kHost, {}, {}, ""},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh sources for each case, so the counters start at zero.
        FakeSources sources(c.machine == kVirtualPcGuest, c.machine == kVmwareGuest, c.interfaces, c.adapters);
        const std::string chosen = ChooseMacAddress(sources);
        EXPECT_EQ(c.expected, chosen);
        // No adapter means an empty text, and this must give an empty key.
        if (c.expected.empty()) {
            EXPECT_EQ("", Md5Hex(chosen));
        }

        EXPECT_EQ(1, sources.virtualPcAsked);
        // Once Virtual PC answered, the VMware back door is not tried.
        EXPECT_EQ(c.machine == kVirtualPcGuest ? 0 : 1, sources.vmwareAsked);
        // A guest's interface list is not even enumerated, which is stricter than ignoring its
        // result.
        EXPECT_EQ(c.machine == kHost ? 1 : 0, sources.interfacesEnumerated);
        EXPECT_EQ(1, sources.adaptersEnumerated);
    }
}

// Runs each text through both classifiers: lower-case "pci" is PCI for an instance id but falls to
// the last class for a PnP instance id. A text shorter than three characters, such as "PC",
// matches no bus.
TEST(BusClassification, InstanceIdIgnoresCaseAndPnpInstanceIdDoesNot) {
    struct Case {
        const char* text;
        int32_t instanceIdClass;     // ClassifyInstanceId
        int32_t pnpInstanceIdClass;  // ClassifyPnpInstanceId
    };
    const Case cases[] = {
        {"PCI\\VEN_8086&DEV_100E", kBusPci, kBusPci},
        {"pci\\ven_8086&dev_100e", kBusPci, kBusOther},
        {"ISA\\PNP0A03", kBusIsa, kBusIsa},
        {"IsA\\pnp0a03", kBusIsa, kBusOther},
        {"USB\\VID_0B95&PID_1790", kBusUsb, kBusUsb},
        {"usb\\vid_0b95", kBusUsb, kBusOther},
        {"ROOT\\NET\\0000", kBusOther, kBusOther},
        {"PCIE", kBusPci, kBusPci},  // only the first three characters count
        {"PC", kBusOther, kBusOther},
        {"", kBusOther, kBusOther},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.instanceIdClass, ClassifyInstanceId(c.text));
        EXPECT_EQ(c.pnpInstanceIdClass, ClassifyPnpInstanceId(c.text));
    }
}

TEST(MacText, UpperCaseHexJoinedByHyphens) {
    const unsigned char bytes[6] = {0x00, 0x1a, 0x2B, 0xff, 0x00, 0x09};
    const std::string text = FormatMac(bytes);
    EXPECT_EQ("00-1A-2B-FF-00-09", text);
    EXPECT_TRUE(std::regex_match(text, kMacPattern));

    // A single non-zero byte, even the last one, makes an address count as real.
    const unsigned char zero[6] = {};
    const unsigned char lastByteSet[6] = {0, 0, 0, 0, 0, 1};
    EXPECT_TRUE(IsZeroMac(zero));
    EXPECT_FALSE(IsZeroMac(lastByteSet));
}

TEST(Md5Hex, MatchesTheRfc1321SuiteExceptForEmptyInput) {
    struct Case {
        const char* input;
        const char* expected;
    };
    const Case cases[] = {
        // The suite's digest of nothing is d41d8cd98f00b204e9800998ecf8427e; a device
        // without an adapter must get the empty key instead.
        {"", ""},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(c.expected, Md5Hex(std::string(c.input)));
        // The overload with pointer and length must agree with the string one.
        EXPECT_EQ(c.expected, Md5Hex(c.input, std::strlen(c.input)));
    }
    // A null pointer gives the empty key whatever length comes with it, so the 17 bytes must not
    // be read.
    EXPECT_EQ("", Md5Hex(nullptr, 17));
}

TEST(Md5Hex, KeyOfAMacTextIs32LowerCaseHexDigits) {
    const std::string key = Md5Hex(std::string(kMacA));
    EXPECT_TRUE(std::regex_match(key, kKeyPattern)) << key;
}

// The machine's own sources: whatever this machine has, they answer without
// crashing, and every candidate is well formed.
TEST(PlatformAdapterSources, RunOnThisMachine) {
    IAdapterSources& sources = PlatformAdapterSources();
    // The VMware question is asked only when the Virtual PC one says no, the same order that the
    // choice follows.
    const bool guest = sources.IsVirtualPcGuest() || sources.IsVmwareGuest();
    std::vector<AdapterCandidate> all = sources.EnumIpAdapters();
    // Leaves the interface list out for a guest, as ChooseMacAddress does, so that the emptiness
    // check at the end compares like with like.
    if (!guest) {
        const std::vector<AdapterCandidate> interfaces = sources.EnumNdisAdapters();
        all.insert(all.end(), interfaces.begin(), interfaces.end());
    }
    for (const AdapterCandidate& candidate : all) {
        EXPECT_TRUE(std::regex_match(candidate.macText, kMacPattern)) << candidate.macText;
        // An all-zero address fits the pattern, so it is ruled out separately.
        EXPECT_NE("00-00-00-00-00-00", candidate.macText);
        // The classes are ordered numbers, with PCI the lowest and "other" the highest.
        EXPECT_GE(candidate.busClass, kBusPci);
        EXPECT_LE(candidate.busClass, kBusOther);
    }
    const std::string chosen = ChooseMacAddress(sources);
    EXPECT_TRUE(chosen.empty() || std::regex_match(chosen, kMacPattern)) << chosen;
    // Any candidate is good enough to be chosen, even on an unknown bus, so the result is empty
    // exactly when the lists are. This relies on the adapters staying the same between the two
    // enumerations.
    EXPECT_EQ(chosen.empty(), all.empty());
}

// ---- The process's one probe ----------------------------------------------------
//
// The process-wide probe asks these sources instead of the machine's. They are
// installed before main, so that whichever test comes first, the one probe of this
// process counts here.
constexpr char kProcessMac[] = "02-00-5E-10-00-01";

// Sources for the process-wide probe. The lists are locked because a test may replace them while
// the object stays installed, and the counter is atomic so that racing probes would all be
// counted.
class CountingSources final : public IAdapterSources {
public:
    bool IsVirtualPcGuest() override { return false; }
    bool IsVmwareGuest() override { return false; }
    std::vector<AdapterCandidate> EnumNdisAdapters() override {
        std::lock_guard<std::mutex> hold(mutex_);
        return interfaces_;
    }
    std::vector<AdapterCandidate> EnumIpAdapters() override {
        // Counted in this method because each choice enumerates the adapter list once, on a host
        // and in a guest alike.
        ++probes;
        std::lock_guard<std::mutex> hold(mutex_);
        return adapters_;
    }
    // What a later probe would see, had it run.
    void ReplaceAdapters(std::vector<AdapterCandidate> interfaces, std::vector<AdapterCandidate> adapters) {
        std::lock_guard<std::mutex> hold(mutex_);
        interfaces_ = std::move(interfaces);
        adapters_ = std::move(adapters);
    }

    std::atomic<int> probes{0};

private:
    std::mutex mutex_;
    // A USB entry here loses to the PCI entry below, so the probe has to settle on kProcessMac.
    std::vector<AdapterCandidate> interfaces_{{"02-00-5E-10-00-99", kBusUsb}};
    std::vector<AdapterCandidate> adapters_{{kProcessMac, kBusPci}};
};

// A local static is built on first use, so it is ready when the initializer below asks for it, and
// its address stays valid for the whole process.
CountingSources& ProcessSources() {
    static CountingSources sources;
    return sources;
}
// The comma expression installs the sources as a side effect of initializing the flag, which is
// then true.
const bool processSourcesInstalled = (SetProbeSourcesForTesting(&ProcessSources()), true);

// Holds 16 threads at a gate and releases them together, so that their first calls overlap as far
// as possible. One probe must serve them all.
TEST(DeviceIdentityProcess, ConcurrentFirstCallersShareOneProbeAndOneKey) {
    ASSERT_TRUE(processSourcesInstalled);
    constexpr int kThreads = 16;
    struct Seen {
        const char* key = nullptr;
        const char* mac = nullptr;
        CLoggerServer* provider = nullptr;
    };
    // Sized before the threads start. Each thread writes only its own element, and the results are
    // read after the joins, so they need no lock.
    std::vector<Seen> seen(kThreads);
    std::mutex mutex;
    std::condition_variable changed;
    int ready = 0;
    bool go = false;

    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            {
                std::unique_lock<std::mutex> hold(mutex);
                ++ready;
                // The main thread waits on the same condition variable as the workers; notify_one
                // could wake a worker instead.
                changed.notify_all();
                changed.wait(hold, [&] { return go; });
            }
            // Half the threads reach the probe through the key, half directly.
            if (i % 2 == 0) {
                seen[i].key = DeviceKeyText();
                seen[i].mac = GetMacAddress();
            } else {
                seen[i].mac = GetMacAddress();
                seen[i].key = DeviceKeyText();
            }
            seen[i].provider = GetLoggerServer();
        });
    }
    {
        std::unique_lock<std::mutex> hold(mutex);
        // Opens the gate only when all the threads have arrived.
        changed.wait(hold, [&] { return ready == kThreads; });
        go = true;
    }
    changed.notify_all();
    for (std::thread& thread : threads) thread.join();

    EXPECT_EQ(1, ProcessSources().probes.load());
    ASSERT_NE(nullptr, seen[0].provider);
    for (const Seen& s : seen) {
        // Key and MAC are compared as pointers: every caller must get the same stored text, not an
        // equal copy.
        EXPECT_EQ(seen[0].key, s.key);
        EXPECT_EQ(seen[0].mac, s.mac);
        EXPECT_EQ(seen[0].provider, s.provider);
    }
    EXPECT_STREQ(kProcessMac, seen[0].mac);
    // Here the text itself is compared: the key is the digest of the MAC's text, hyphens included.
    EXPECT_EQ(Md5Hex(std::string(kProcessMac)), seen[0].key);
    EXPECT_EQ(seen[0].key, seen[0].provider->GetDeviceKey());
    EXPECT_EQ(seen[0].key, DeviceKeyText());
}

TEST(DeviceIdentityProcess, KeyNeverChangesWhenAdaptersComeAndGo) {
    // Makes sure that the probe has run before the adapters change, even when this test runs
    // alone.
    const std::string macBefore = GetMacAddress();
    CLoggerServer* provider = GetLoggerServer();
    ASSERT_NE(nullptr, provider);
    const std::string keyBefore = provider->GetDeviceKey();
    const char* keyText = DeviceKeyText();

    // A second probe would now choose the address ending in 42, as the only candidate left, and
    // the key would change with it.
    ProcessSources().ReplaceAdapters({{"02-00-5E-10-00-42", kBusPci}}, {});

    EXPECT_EQ(macBefore, GetMacAddress());
    EXPECT_EQ(keyBefore, provider->GetDeviceKey());
    // Compares the pointers, so the stored text must not have moved; the next check compares its
    // contents.
    EXPECT_EQ(keyText, DeviceKeyText());
    EXPECT_EQ(keyBefore, keyText);
    // Still one probe: the values came from the stored result, not from a new probe that happened
    // to agree.
    EXPECT_EQ(1, ProcessSources().probes.load());
}

}  // namespace
}  // namespace ORQM
