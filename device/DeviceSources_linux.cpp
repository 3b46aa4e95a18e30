// Linux answers to the adapter sources:
// - interface list: the physical network interfaces, those that sysfs shows with a
//   device behind them, in interface index order, with the burned-in address the
//   driver reports (ethtool) or, when that reads as zero, the address in use of an
//   Ethernet link;
// - adapter list: every Ethernet-type interface the kernel lists, with its address in
//   use, whatever lies behind it (bridges and tunnels get kBusOther);
// - bus class: the subsystem of the device behind the interface;
// - hypervisor tests: the processor's hypervisor signature (CPUID), which needs no
//   faulting back door.
#include "device/DeviceSources_linux.h"

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstring>
#include <utility>

#include "support/Lifetime.h"

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#endif

namespace ORQM {

namespace {

// The ethtool request for the permanent address, with room for the longest
// hardware address an interface can have.
struct PermanentAddressRequest {
    uint32_t cmd;
    uint32_t size;
    unsigned char data[32];
};
static_assert(offsetof(PermanentAddressRequest, data) == sizeof(ethtool_perm_addr),
              "the address follows the request header");

// One ioctl on a throwaway datagram socket, which is all interface requests need.
bool InterfaceIoctl(const std::string& name, unsigned long request, ifreq& ifr) {
    if (name.empty() || name.size() >= IFNAMSIZ) return false;
    std::memcpy(ifr.ifr_name, name.c_str(), name.size() + 1);
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = ioctl(fd, request, &ifr) == 0;
    close(fd);
    return ok;
}

class CSystemNetReads final : public INetInterfaceReads {
public:
    std::vector<std::string> InterfaceNames() override {
        std::vector<std::string> names;
        struct if_nameindex* list = if_nameindex();
        if (list == nullptr) return names;
        try {
            for (const struct if_nameindex* entry = list; entry->if_index != 0; ++entry) {
                names.emplace_back(entry->if_name);
            }
        } catch (...) {
            if_freenameindex(list);
            throw;
        }
        if_freenameindex(list);
        return names;
    }

    bool ReadPermanentAddress(const std::string& name, unsigned char mac[6]) override {
        PermanentAddressRequest request{};
        request.cmd = ETHTOOL_GPERMADDR;
        request.size = sizeof request.data;
        ifreq ifr{};
        ifr.ifr_data = reinterpret_cast<char*>(&request);
        if (!InterfaceIoctl(name, SIOCETHTOOL, ifr) || request.size != 6) return false;
        std::memcpy(mac, request.data, 6);
        return true;
    }

    bool ReadCurrentAddress(const std::string& name, unsigned char mac[6], int& linkType) override {
        ifreq ifr{};
        if (!InterfaceIoctl(name, SIOCGIFHWADDR, ifr)) return false;
        linkType = ifr.ifr_hwaddr.sa_family;
        std::memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
        return true;
    }
};

int32_t BusOfSubsystem(const std::string& subsystem) {
    if (subsystem == "pci") return kBusPci;
    if (subsystem == "isa") return kBusIsa;
    // A USB network device's interface is the usb interface, whose subsystem is "usb".
    if (subsystem == "usb") return kBusUsb;
    return kBusOther;
}

}  // namespace

INetInterfaceReads& SystemNetInterfaceReads() {
    static CSystemNetReads reads;
    return reads;
}

CLinuxAdapterSources::CLinuxAdapterSources(std::string netClassDir, INetInterfaceReads& reads)
    : netClassDir_(std::move(netClassDir)), reads_(reads) {}

bool CLinuxAdapterSources::HasDevice(const std::string& name) const {
    struct stat info;
    return stat((netClassDir_ + "/" + name + "/device").c_str(), &info) == 0;
}

int32_t CLinuxAdapterSources::GetAdapterBusClass(const std::string& name) const {
    // The link names the bus ("../../../bus/pci"); only its last part matters.
    const std::string link = netClassDir_ + "/" + name + "/device/subsystem";
    char target[PATH_MAX];
    const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0) return kBusOther;
    const std::string path(target, static_cast<size_t>(length));
    const size_t slash = path.find_last_of('/');
    return BusOfSubsystem(slash == std::string::npos ? path : path.substr(slash + 1));
}

std::vector<AdapterCandidate> CLinuxAdapterSources::EnumNdisAdapters() {
    std::vector<AdapterCandidate> candidates;
    for (const std::string& name : reads_.InterfaceNames()) {
        // Interfaces without a device (loopback, bridges, tunnels) have no burned-in
        // address to report.
        if (!HasDevice(name)) continue;
        unsigned char mac[6] = {};
        if (!reads_.ReadPermanentAddress(name, mac) || IsZeroMac(mac)) {
            // Only an Ethernet link's address in use is a MAC; other links' hardware
            // addresses merely start with six bytes.
            int linkType = 0;
            std::memset(mac, 0, sizeof mac);
            if (!reads_.ReadCurrentAddress(name, mac, linkType) || linkType != ARPHRD_ETHER ||
                IsZeroMac(mac)) {
                continue;
            }
        }
        candidates.push_back({FormatMac(mac), GetAdapterBusClass(name)});
    }
    return candidates;
}

std::vector<AdapterCandidate> CLinuxAdapterSources::EnumIpAdapters() {
    std::vector<AdapterCandidate> candidates;
    for (const std::string& name : reads_.InterfaceNames()) {
        unsigned char mac[6] = {};
        int linkType = 0;
        // Ethernet-type links are the ones with a 6-byte address.
        if (!reads_.ReadCurrentAddress(name, mac, linkType) || linkType != ARPHRD_ETHER) continue;
        if (IsZeroMac(mac)) continue;
        candidates.push_back({FormatMac(mac), GetAdapterBusClass(name)});
    }
    return candidates;
}

std::string HypervisorVendor() {
#if defined(__i386__) || defined(__x86_64__)
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return std::string();
    if ((ecx & (1u << 31)) == 0) return std::string();  // no hypervisor present
    __cpuid(0x40000000, eax, ebx, ecx, edx);
    char vendor[13];
    std::memcpy(vendor, &ebx, 4);
    std::memcpy(vendor + 4, &ecx, 4);
    std::memcpy(vendor + 8, &edx, 4);
    vendor[12] = '\0';
    return vendor;
#else
    return std::string();
#endif
}

// Virtual PC has no Linux guests; Microsoft's hypervisor that followed it answers for
// it, recognised by its signature.
bool CLinuxAdapterSources::IsVirtualPcGuest() {
    return HypervisorVendor() == "Microsoft Hv";
}

bool CLinuxAdapterSources::IsVmwareGuest() {
    return HypervisorVendor() == "VMwareVMware";
}

IAdapterSources& PlatformAdapterSources() {
    // Kept until the module unloads: the first probe may run on the worker while the
    // process ends.
    static CLinuxAdapterSources* const sources =
        ZelLib::KeepUntilUnload(new CLinuxAdapterSources(kSysNetClassDir, SystemNetInterfaceReads()));
    return *sources;
}

}  // namespace ORQM
