// Device identity: the MAC text of the machine's preferred network adapter, chosen
// once per process, and the device key (MD5 of that text) handed out by the
// process-wide CLoggerServer.
//
// The choice of adapter is platform-free; the platform only supplies the candidates
// and the hypervisor tests through IAdapterSources (WindowsAdapterRules.h over the
// reads of DeviceSources_win32.cpp, DeviceSources_linux.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/platform/Platform.h"

namespace ORQM {

// Rank of the bus an adapter sits on; a lower value is preferred.
enum BusClass : int32_t { kBusPci = 1, kBusIsa = 2, kBusUsb = 3, kBusOther = 4 };

struct AdapterCandidate {
    std::string macText;  // "%02X-%02X-%02X-%02X-%02X-%02X"
    int32_t busClass;     // BusClass; kBusOther also when no bus was found
};

// What the probe needs from the machine. Each enumeration returns its candidates in
// the order the platform lists them and drops what it cannot read, never failing as
// a whole. The hypervisor tests answer true only inside the named hypervisor and
// never crash elsewhere.
class IAdapterSources {
public:
    virtual bool IsVirtualPcGuest() = 0;
    virtual bool IsVmwareGuest() = 0;
    // Physical network devices with their burned-in address (the interface list).
    virtual std::vector<AdapterCandidate> EnumNdisAdapters() = 0;
    // The system's IP adapters with their 6-byte address (the adapter list).
    virtual std::vector<AdapterCandidate> EnumIpAdapters() = 0;

protected:
    ~IAdapterSources() = default;
};

// The machine's own sources; defined by the platform file. Lives until process exit.
IAdapterSources& PlatformAdapterSources();

// ---- Adapter choice -------------------------------------------------------------

// The ranking behind the process's one probe, without its once-only guard: the MAC
// text of the preferred candidate, or empty text when there is none. Inside a guest
// of either hypervisor the interface list is not enumerated at all. May throw what
// the sources throw.
std::string ChooseMacAddress(IAdapterSources& sources);

// Runs the probe the first time only; later calls, and callers that arrive while it
// runs, wait for that one probe and return. Never throws.
void ProbeMacAddress();

// The MAC text chosen by the process's one probe (running it if needed), or the empty
// text. The pointer stays valid and the text unchanged until process exit. Safe from
// any thread.
const char* GetMacAddress();

// Test seam: the sources the process's one probe asks instead of the platform's.
// Takes effect only when installed before the first probe; null restores the
// platform's. Production code never installs one.
void SetProbeSourcesForTesting(IAdapterSources* sources);

// ---- Shared by the platform files ---------------------------------------------

// Bus of a device instance id ("PCI\VEN_...", "USB\VID_..."), ASCII case ignored.
// Fewer than three characters, or an unknown bus, give kBusOther.
int32_t ClassifyInstanceId(const std::string& instanceId);

// Bus of an adapter's PnP instance text, compared exactly as written: a lower-case
// "pci\..." is kBusOther.
int32_t ClassifyPnpInstanceId(const std::string& pnpInstanceId);

// Six address bytes as "%02X-%02X-%02X-%02X-%02X-%02X".
std::string FormatMac(const unsigned char bytes[6]);

// True when all six address bytes are zero: such an address identifies nothing.
bool IsZeroMac(const unsigned char bytes[6]);

// ---- Device key -----------------------------------------------------------------

// MD5 (RFC 1321) of the bytes as 32 lower-case hexadecimal digits. Absent or empty
// input gives the empty text, never the digest of nothing; so does a failure of the
// digest itself.
std::string Md5Hex(const void* data, size_t length);
inline std::string Md5Hex(const std::string& text) {
    return Md5Hex(text.data(), text.size());
}

// The process-wide device identity provider; one instance, reached only through
// GetLoggerServer.
class CLoggerServer {
public:
    CLoggerServer();
    virtual ~CLoggerServer();
    CLoggerServer(const CLoggerServer&) = delete;
    CLoggerServer& operator=(const CLoggerServer&) = delete;

    // Md5Hex of GetMacAddress(), computed afresh on each call; empty when the machine
    // has no usable adapter. Calls exclude one another, so concurrent first callers
    // wait for the one probe and hash the same text. Never throws.
    virtual std::string GetDeviceKey();

private:
    ZelLib::platform::Lock lock;
};

// The provider, created by the first call from any thread (concurrent first callers
// get the one instance) and kept until process exit. Null only when it could not be
// created (memory exhausted); that is reported, and the next call tries again.
CLoggerServer* GetLoggerServer();

// The device key as the provider gives it now: read anew for every request, so that
// an adapter that changed is what goes out; empty without a usable adapter or
// provider. Needs no manager.
std::string CurrentDeviceKey();

// The device key of the process (or the empty text), computed through the provider on
// the first call only and kept until the module unloads; every call returns the same
// pointer. Concurrent first callers wait for the one computation. Needs no manager,
// safe from any thread, never throws. This is the text behind the module's ordinal-32
// export.
const char* DeviceKeyText();

}  // namespace ORQM
