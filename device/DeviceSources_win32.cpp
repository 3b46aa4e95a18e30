// The Windows reads behind the adapter sources (WindowsAdapterRules.cpp decides what
// they mean): the present devices of the NDIS LAN interface class and their drivers'
// addresses, the IP adapter list, the adapters' network connection entries, and the
// Virtual PC and VMware back doors.
// winsock2.h must precede windows.h, and both the SetupAPI and IP Helper headers.
#include <winsock2.h>

#include <windows.h>

#include <iphlpapi.h>
#include <setupapi.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "device/WindowsAdapterRules.h"
#include "support/Lifetime.h"
#include "support/TextCodecs.h"

namespace ORQM {

namespace {

// {ad498944-762f-11d0-8dcb-00c04fc3358c}: devices that expose an NDIS LAN interface.
const GUID kNdisLanInterfaceClass = {
    0xad498944, 0x762f, 0x11d0, {0x8d, 0xcb, 0x00, 0xc0, 0x4f, 0xc3, 0x35, 0x8c}};

constexpr DWORD kPresentDeviceInterfaces = DIGCF_PRESENT | DIGCF_DEVICEINTERFACE;  // 0x12
constexpr DWORD kLocationPathsProperty = 0x23;  // SPDRP_LOCATION_PATHS
constexpr DWORD kLocationPathsBytes = 520;
constexpr DWORD kInstanceIdUnits = 260;

constexpr DWORD kIoctlNdisQueryGlobalStats = 0x00170002;
constexpr DWORD kNdisAnswerBytes = 260;

const wchar_t kNetworkConnectionsKey[] =
    L"SYSTEM\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}";
constexpr DWORD kPnpInstanceIdMaxBytes = 2048;

#if defined(__i386__)
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) == 6, "the detail header is packed on 32-bit");
#endif

const wchar_t* AsWide(const std::u16string& text) {
    return reinterpret_cast<const wchar_t*>(text.c_str());
}
const char16_t* AsUtf16(const wchar_t* text) {
    return reinterpret_cast<const char16_t*>(text);
}

class CWin32NdisDeviceSet final : public INdisDeviceSet {
public:
    CWin32NdisDeviceSet() = default;
    CWin32NdisDeviceSet(const CWin32NdisDeviceSet&) = delete;
    CWin32NdisDeviceSet& operator=(const CWin32NdisDeviceSet&) = delete;
    ~CWin32NdisDeviceSet() override {
        CloseInterfaceDriver();
        if (set_ != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(set_);
    }

    bool Open() {
        set_ = SetupDiGetClassDevsW(&kNdisLanInterfaceClass, nullptr, nullptr, kPresentDeviceInterfaces);
        return set_ != INVALID_HANDLE_VALUE;
    }

    bool SelectDevice(uint32_t index) override {
        device_ = SP_DEVINFO_DATA{};
        device_.cbSize = sizeof device_;
        return SetupDiEnumDeviceInfo(set_, index, &device_) != FALSE;
    }

    bool ReadFirstLocationPath(std::u16string& firstPath) override {
        constexpr size_t kUnits = kLocationPathsBytes / sizeof(wchar_t);
        wchar_t locationPaths[kUnits] = {};
        if (!SetupDiGetDeviceRegistryPropertyW(set_, &device_, kLocationPathsProperty, nullptr,
                                               reinterpret_cast<PBYTE>(locationPaths), kLocationPathsBytes,
                                               nullptr)) {
            return false;
        }
        // A value that fills the buffer has no terminator of its own.
        firstPath.assign(AsUtf16(locationPaths), wcsnlen(locationPaths, kUnits));
        return true;
    }

    bool ReadInstanceId(std::u16string& instanceId) override {
        wchar_t id[kInstanceIdUnits] = {};
        if (!SetupDiGetDeviceInstanceIdW(set_, &device_, id, kInstanceIdUnits, nullptr)) return false;
        id[kInstanceIdUnits - 1] = L'\0';
        instanceId.assign(AsUtf16(id));
        return true;
    }

    bool SelectInterface(uint32_t index) override {
        deviceInterface_ = SP_DEVICE_INTERFACE_DATA{};
        deviceInterface_.cbSize = sizeof deviceInterface_;
        return SetupDiEnumDeviceInterfaces(set_, nullptr, &kNdisLanInterfaceClass, index, &deviceInterface_) !=
               FALSE;
    }

    bool OpenInterfaceDriver() override {
        DWORD size = 0;
        SetupDiGetDeviceInterfaceDetailW(set_, &deviceInterface_, nullptr, 0, &size, nullptr);
        if (size == 0) return false;
        std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[size]);
        if (!block) return false;
        std::memset(block.get(), 0, size);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(block.get());
        // The size field holds the header's size, not the block's: 6 on 32-bit Windows
        // (packed DWORD and one WCHAR), 8 on 64-bit; sizeof gives the right one for the
        // build.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (!SetupDiGetDeviceInterfaceDetailW(set_, &deviceInterface_, detail, size, nullptr, nullptr))
            return false;

        driver_ = CreateFileW(detail->DevicePath, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              0, nullptr);
        block.reset();
        return driver_ != INVALID_HANDLE_VALUE;
    }

    bool QueryDriverAddress(uint32_t oid, unsigned char address[6]) override {
        unsigned char answer[kNdisAnswerBytes];
        std::memset(answer, 0, sizeof answer);
        DWORD objectId = oid;
        DWORD returned = 0;
        const bool ok = DeviceIoControl(driver_, kIoctlNdisQueryGlobalStats, &objectId, sizeof objectId, answer,
                                        sizeof answer, &returned, nullptr) != FALSE;
        std::memcpy(address, answer, 6);
        return ok;
    }

    void CloseInterfaceDriver() override {
        if (driver_ == INVALID_HANDLE_VALUE) return;
        CloseHandle(driver_);
        driver_ = INVALID_HANDLE_VALUE;
    }

private:
    HDEVINFO set_ = INVALID_HANDLE_VALUE;
    SP_DEVINFO_DATA device_{};
    SP_DEVICE_INTERFACE_DATA deviceInterface_{};
    HANDLE driver_ = INVALID_HANDLE_VALUE;
};

// Closes a registry key when it goes out of scope.
struct RegistryKey {
    HKEY handle = nullptr;
    RegistryKey() = default;
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;
    ~RegistryKey() {
        if (handle) RegCloseKey(handle);
    }
};

// ---- Back doors -----------------------------------------------------------------
//
// Each back door is an instruction that a hypervisor answers and that faults
// everywhere else. GCC has no structured-exception guard, so a vectored handler stands
// in for it while the instruction runs: it accepts a fault only at that instruction's
// own address, steps over it and leaves EBX all ones, which neither hypervisor's answer
// can be. The instructions live in fixed assembly routines so that their addresses are
// known to the handler.
#if defined(__i386__)

extern "C" {
// Virtual PC: EAX = 1, EBX = 0, then 0F 3F 07 0B; returns EBX.
DWORD OrqVirtualPcBackdoor() __asm__("orqVirtualPcBackdoor");
extern const unsigned char OrqVirtualPcInstruction[] __asm__("orqVirtualPcInstruction");
// VMware get-version: EAX = 0x564D5868, EBX = 0, ECX = 10, `in eax, dx` on port
// 0x5658; returns EBX.
DWORD OrqVmwareBackdoor() __asm__("orqVmwareBackdoor");
extern const unsigned char OrqVmwareInstruction[] __asm__("orqVmwareInstruction");
}

__asm__(
    ".text\n"
    ".p2align 4\n"
    "orqVirtualPcBackdoor:\n"
    "    pushl %ebx\n"
    "    pushl %esi\n"
    "    pushl %edi\n"
    "    movl $1, %eax\n"
    "    xorl %ebx, %ebx\n"
    "orqVirtualPcInstruction:\n"
    "    .byte 0x0F, 0x3F, 0x07, 0x0B\n"
    "    movl %ebx, %eax\n"
    "    popl %edi\n"
    "    popl %esi\n"
    "    popl %ebx\n"
    "    ret\n"
    ".p2align 4\n"
    "orqVmwareBackdoor:\n"
    "    pushl %ebx\n"
    "    pushl %esi\n"
    "    pushl %edi\n"
    "    movl $0x564D5868, %eax\n"
    "    xorl %ebx, %ebx\n"
    "    movl $10, %ecx\n"
    "    movl $0x5658, %edx\n"
    "orqVmwareInstruction:\n"
    "    inl %dx, %eax\n"
    "    movl %ebx, %eax\n"
    "    popl %edi\n"
    "    popl %esi\n"
    "    popl %ebx\n"
    "    ret\n");

constexpr DWORD kVirtualPcInstructionBytes = 4;
constexpr DWORD kVmwareInstructionBytes = 1;  // 0xED
constexpr DWORD kVmwareMagic = 0x564D5868;

LONG CALLBACK StepOverBackdoorFault(EXCEPTION_POINTERS* info) {
    const DWORD code = info->ExceptionRecord->ExceptionCode;
    // Outside its hypervisor `in` is privileged and the Virtual PC bytes are illegal;
    // some environments report either as an access violation instead.
    if (code != EXCEPTION_ILLEGAL_INSTRUCTION && code != EXCEPTION_PRIV_INSTRUCTION &&
        code != EXCEPTION_ACCESS_VIOLATION) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    CONTEXT* context = info->ContextRecord;
    DWORD length = 0;
    if (context->Eip == reinterpret_cast<DWORD>(OrqVirtualPcInstruction)) {
        length = kVirtualPcInstructionBytes;
    } else if (context->Eip == reinterpret_cast<DWORD>(OrqVmwareInstruction)) {
        length = kVmwareInstructionBytes;
    } else {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    context->Eip += length;
    context->Ebx = 0xFFFFFFFF;
    return EXCEPTION_CONTINUE_EXECUTION;
}

// Runs one back door with the handler installed first in the chain.
DWORD RunGuarded(DWORD (*backdoor)()) {
    PVOID handler = AddVectoredExceptionHandler(1, &StepOverBackdoorFault);
    // Without the handler a fault would end the process: answer "not a guest".
    if (handler == nullptr) return 0xFFFFFFFF;
    const DWORD ebx = backdoor();
    RemoveVectoredExceptionHandler(handler);
    return ebx;
}

#endif  // __i386__

class CWin32AdapterReads final : public IWindowsAdapterReads {
public:
    bool IsVirtualPcGuest() override {
#if defined(__i386__)
        return RunGuarded(&OrqVirtualPcBackdoor) == 0;
#else
        return false;
#endif
    }

    bool IsVmwareGuest() override {
#if defined(__i386__)
        return RunGuarded(&OrqVmwareBackdoor) == kVmwareMagic;
#else
        return false;
#endif
    }

    std::unique_ptr<INdisDeviceSet> OpenNdisDeviceSet() override {
        // Made before the set is opened, so that an opened set always has an owner.
        auto set = std::make_unique<CWin32NdisDeviceSet>();
        if (!set->Open()) return nullptr;
        return set;
    }

    std::vector<IpAdapterEntry> ReadIpAdapters() override {
        std::vector<IpAdapterEntry> entries;
        ULONG size = 0;
        GetAdaptersInfo(nullptr, &size);
        if (size == 0) return entries;
        std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[size]);
        if (!block) return entries;
        auto* first = reinterpret_cast<IP_ADAPTER_INFO*>(block.get());
        if (GetAdaptersInfo(first, &size) != ERROR_SUCCESS) return entries;
        for (const IP_ADAPTER_INFO* adapter = first; adapter != nullptr; adapter = adapter->Next) {
            IpAdapterEntry entry;
            entry.adapterName.assign(adapter->AdapterName,
                                     strnlen(adapter->AdapterName, sizeof adapter->AdapterName));
            entry.addressLength = adapter->AddressLength;
            static_assert(sizeof entry.address == sizeof adapter->Address, "the whole address field is kept");
            std::memcpy(entry.address, adapter->Address, sizeof entry.address);
            entries.push_back(std::move(entry));
        }
        return entries;
    }

    bool ReadPnpInstanceId(const std::string& adapterName, PnpInstanceIdValue& value) override {
        RegistryKey connections;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kNetworkConnectionsKey, 0, KEY_READ, &connections.handle) !=
            ERROR_SUCCESS) {
            return false;
        }
        const std::u16string subkey = ZelLib::Utf8ToWide(adapterName.c_str()) + u"\\Connection";
        RegistryKey connection;
        if (RegOpenKeyExW(connections.handle, AsWide(subkey), 0, KEY_READ, &connection.handle) != ERROR_SUCCESS) {
            return false;
        }
        // One unit beyond the limit keeps the text terminated whatever the value holds.
        wchar_t text[kPnpInstanceIdMaxBytes / sizeof(wchar_t) + 1] = {};
        DWORD bytes = kPnpInstanceIdMaxBytes;
        if (RegQueryValueExW(connection.handle, L"PnpInstanceID", nullptr, nullptr, reinterpret_cast<LPBYTE>(text),
                             &bytes) != ERROR_SUCCESS) {
            return false;
        }
        value.bytes = bytes;
        value.text.assign(AsUtf16(text));
        return true;
    }
};

}  // namespace

IWindowsAdapterReads& SystemWindowsAdapterReads() {
    static CWin32AdapterReads reads;
    return reads;
}

IAdapterSources& PlatformAdapterSources() {
    // Kept until the module unloads: the first probe may run on the worker while the
    // process ends.
    static CWindowsAdapterSources* const sources =
        ZelLib::KeepUntilUnload(new CWindowsAdapterSources(SystemWindowsAdapterReads()));
    return *sources;
}

}  // namespace ORQM
