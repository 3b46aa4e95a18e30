// The adapter sources of a Linux machine. The directory of network interfaces and the
// few driver reads are passed in, so that tests can stand in a directory tree and a
// driver of their own for the hardware.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "device/DeviceIdentity.h"

namespace ORQM {

// The driver reads of network interfaces.
class INetInterfaceReads {
public:
    // Interface names in the kernel's index order.
    virtual std::vector<std::string> InterfaceNames() = 0;
    // The burned-in address; false when the driver cannot report one.
    virtual bool ReadPermanentAddress(const std::string& name, unsigned char mac[6]) = 0;
    // The address in use and the link type (ARPHRD_*) it belongs to.
    virtual bool ReadCurrentAddress(const std::string& name, unsigned char mac[6], int& linkType) = 0;

protected:
    ~INetInterfaceReads() = default;
};

// Reads through the kernel's interface index and socket ioctls.
INetInterfaceReads& SystemNetInterfaceReads();

// The interfaces directory of sysfs.
constexpr const char kSysNetClassDir[] = "/sys/class/net";

class CLinuxAdapterSources final : public IAdapterSources {
public:
    CLinuxAdapterSources(std::string netClassDir, INetInterfaceReads& reads);

    bool IsVirtualPcGuest() override;
    bool IsVmwareGuest() override;
    std::vector<AdapterCandidate> EnumNdisAdapters() override;
    std::vector<AdapterCandidate> EnumIpAdapters() override;

    // The bus of the device behind an interface; kBusOther when there is no device.
    int32_t GetAdapterBusClass(const std::string& name) const;

private:
    bool HasDevice(const std::string& name) const;

    std::string netClassDir_;
    INetInterfaceReads& reads_;
};

// The hypervisor's vendor signature ("VMwareVMware", "Microsoft Hv", ...), or the empty
// text when the processor reports no hypervisor or is not an x86.
std::string HypervisorVendor();

}  // namespace ORQM
