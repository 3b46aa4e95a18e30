// The adapter sources of a Windows machine. What they decide (which devices count,
// which address names an adapter, which bus a registry entry names) is kept apart
// from the system calls that answer them, so that tests can stand in a machine of
// their own, on either platform: a Windows machine under test shows only the
// devices it happens to have.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device/DeviceIdentity.h"

namespace ORQM {

// One enumeration of the present devices that expose an NDIS LAN interface (a
// device-setup set). Devices and interfaces are selected by index; the reads of a
// device or an interface concern the one selected last. Destroying the set releases
// it, and closes a driver that was left open.
class INdisDeviceSet {
public:
    virtual ~INdisDeviceSet() = default;

    // Selects the device at the index; false past the end of the set.
    virtual bool SelectDevice(uint32_t index) = 0;
    // The first of the device's location paths, possibly empty; false when the
    // property cannot be read, also when it is larger than the read allows.
    virtual bool ReadFirstLocationPath(std::u16string& firstPath) = 0;
    // The device's instance id ("PCI\VEN_..."); false when it cannot be read.
    virtual bool ReadInstanceId(std::u16string& instanceId) = 0;

    // Selects the interface at the index; false when there is none there.
    virtual bool SelectInterface(uint32_t index) = 0;
    // Opens the driver behind the interface's device path; false when the path or
    // the driver cannot be had.
    virtual bool OpenInterfaceDriver() = 0;
    // Asks the open driver for the address the object id names. The address is the
    // first six bytes of the answer, zero where the driver wrote none; false when the
    // driver refuses the query.
    virtual bool QueryDriverAddress(uint32_t oid, unsigned char address[6]) = 0;
    virtual void CloseInterfaceDriver() = 0;
};

// One record of the IP adapter list, as the system lists it.
struct IpAdapterEntry {
    std::string adapterName;  // the GUID text in braces
    uint32_t addressLength;
    unsigned char address[8];  // the first addressLength bytes are the address
};

// The "PnpInstanceID" value of an adapter's network connection entry.
struct PnpInstanceIdValue {
    uint32_t bytes = 0;  // the size the registry reports, terminator included
    std::u16string text;
};

// The system's answers behind the Windows adapter sources, each a plain read.
class IWindowsAdapterReads {
public:
    // The present devices with an NDIS LAN interface; null when the set cannot be had.
    virtual std::unique_ptr<INdisDeviceSet> OpenNdisDeviceSet() = 0;
    // The IP adapter list in the system's order; empty when it cannot be read.
    virtual std::vector<IpAdapterEntry> ReadIpAdapters() = 0;
    // False when the adapter has no connection entry or the entry has no readable
    // value.
    virtual bool ReadPnpInstanceId(const std::string& adapterName, PnpInstanceIdValue& value) = 0;
    // The back doors, answered as IAdapterSources asks.
    virtual bool IsVirtualPcGuest() = 0;
    virtual bool IsVmwareGuest() = 0;

protected:
    ~IWindowsAdapterReads() = default;
};

// Reads through SetupAPI, the NDIS driver query, IP Helper and the registry; defined
// by the Windows build only.
IWindowsAdapterReads& SystemWindowsAdapterReads();

// The object ids of the NDIS driver query for the two addresses.
constexpr uint32_t kOidPermanentAddress = 0x01010101;  // OID_802_3_PERMANENT_ADDRESS
constexpr uint32_t kOidCurrentAddress = 0x01010102;    // OID_802_3_CURRENT_ADDRESS

// Devices past this many indexes of the set are never looked at.
constexpr uint32_t kMaxDeviceIndexes = 255;

class CWindowsAdapterSources final : public IAdapterSources {
public:
    explicit CWindowsAdapterSources(IWindowsAdapterReads& reads);

    bool IsVirtualPcGuest() override;
    bool IsVmwareGuest() override;
    std::vector<AdapterCandidate> EnumNdisAdapters() override;
    std::vector<AdapterCandidate> EnumIpAdapters() override;

    // The bus an IP adapter's connection entry names; kBusOther without an entry.
    int32_t GetAdapterBusClass(const std::string& adapterName);

private:
    IWindowsAdapterReads& reads_;
};

}  // namespace ORQM
