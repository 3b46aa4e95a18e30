// What the Windows adapter sources decide:
// - interface list: the devices of the set with a physical location, at most the
//   first kMaxDeviceIndexes, each paired with the interface at its own index, by the
//   burned-in address its driver reports or, when that reads as zero, the address in
//   use; the bus comes from the device's instance id, whatever its case;
// - adapter list: the IP adapters with a six-byte address that is not zero; the bus
//   comes from the adapter's connection entry, compared as written.
// Built and tested on every platform; only DeviceSources_win32.cpp answers the reads
// for real.
#include "device/WindowsAdapterRules.h"

#include "support/TextCodecs.h"

namespace ORQM {

namespace {

// The bus of a device with a physical location, or 0 for a device to reject.
int32_t ClassifyDevice(INdisDeviceSet& set) {
    // Only tested for a first path: devices without a physical location have none.
    std::u16string firstPath;
    if (!set.ReadFirstLocationPath(firstPath) || firstPath.empty()) return 0;
    std::u16string instanceId;
    if (!set.ReadInstanceId(instanceId)) return 0;
    const std::string id = ZelLib::WideToUtf8(instanceId.c_str());
    if (id.size() < 3) return 0;
    return ClassifyInstanceId(id);
}

bool ReadAdapterMac(INdisDeviceSet& set, std::string& macText) {
    if (!set.OpenInterfaceDriver()) return false;
    unsigned char address[6] = {};
    bool ok = set.QueryDriverAddress(kOidPermanentAddress, address) && !IsZeroMac(address);
    if (!ok) ok = set.QueryDriverAddress(kOidCurrentAddress, address) && !IsZeroMac(address);
    set.CloseInterfaceDriver();
    if (!ok) return false;
    macText = FormatMac(address);
    return true;
}

}  // namespace

CWindowsAdapterSources::CWindowsAdapterSources(IWindowsAdapterReads& reads) : reads_(reads) {}

bool CWindowsAdapterSources::IsVirtualPcGuest() {
    return reads_.IsVirtualPcGuest();
}

bool CWindowsAdapterSources::IsVmwareGuest() {
    return reads_.IsVmwareGuest();
}

std::vector<AdapterCandidate> CWindowsAdapterSources::EnumNdisAdapters() {
    std::vector<AdapterCandidate> candidates;
    const std::unique_ptr<INdisDeviceSet> set = reads_.OpenNdisDeviceSet();
    if (!set) return candidates;
    for (uint32_t index = 0; index < kMaxDeviceIndexes; ++index) {
        if (!set->SelectDevice(index)) break;
        const int32_t busClass = ClassifyDevice(*set);
        if (busClass == 0) continue;
        // The device and the interface at one index are taken to belong together.
        if (!set->SelectInterface(index)) continue;
        std::string macText;
        if (!ReadAdapterMac(*set, macText)) continue;
        candidates.push_back({macText, busClass});
    }
    return candidates;
}

std::vector<AdapterCandidate> CWindowsAdapterSources::EnumIpAdapters() {
    std::vector<AdapterCandidate> candidates;
    for (const IpAdapterEntry& adapter : reads_.ReadIpAdapters()) {
        if (adapter.addressLength != 6 || IsZeroMac(adapter.address)) continue;
        candidates.push_back({FormatMac(adapter.address), GetAdapterBusClass(adapter.adapterName)});
    }
    return candidates;
}

int32_t CWindowsAdapterSources::GetAdapterBusClass(const std::string& adapterName) {
    PnpInstanceIdValue value;
    // The size the registry reports decides, not the text: six bytes or fewer (two
    // characters and the terminator) name no bus.
    if (!reads_.ReadPnpInstanceId(adapterName, value) || value.bytes <= 6) return kBusOther;
    return ClassifyPnpInstanceId(ZelLib::WideToUtf8(value.text.c_str()));
}

}  // namespace ORQM
