// Windows answers to the adapter sources: the present devices of the NDIS LAN
// interface class asked for their burned-in address (the interface list), the IP
// adapter list with each adapter's bus from its network connection entry (the adapter
// list), and the Virtual PC and VMware back doors.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
// winsock2.h must precede windows.h, and both the SetupAPI and IP Helper headers.
#include <winsock2.h>

#include <windows.h>

#include <iphlpapi.h>
#include <setupapi.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "device/DeviceIdentity.h"
#include "support/Lifetime.h"
#include "support/privUtils.h"

namespace ORQM {

namespace {

// {ad498944-762f-11d0-8dcb-00c04fc3358c}: devices that expose an NDIS LAN interface.
const GUID kNdisLanInterfaceClass = {
    0xad498944, 0x762f, 0x11d0, {0x8d, 0xcb, 0x00, 0xc0, 0x4f, 0xc3, 0x35, 0x8c}};

constexpr DWORD kPresentDeviceInterfaces = DIGCF_PRESENT | DIGCF_DEVICEINTERFACE;  // 0x12
constexpr DWORD kMaxDeviceIndexes = 255;
constexpr DWORD kLocationPathsProperty = 0x23;  // SPDRP_LOCATION_PATHS
constexpr DWORD kLocationPathsBytes = 520;
constexpr DWORD kInstanceIdUnits = 260;

constexpr DWORD kIoctlNdisQueryGlobalStats = 0x00170002;
constexpr DWORD kOidPermanentAddress = 0x01010101;
constexpr DWORD kOidCurrentAddress = 0x01010102;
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

// The bus of a device with a physical location, or 0 for a device to reject.
int32_t ClassifyDevice(HDEVINFO set, SP_DEVINFO_DATA& device) {
    // Only tested for a first path: devices without a physical location have none.
    wchar_t locationPaths[kLocationPathsBytes / sizeof(wchar_t)] = {};
    if (!SetupDiGetDeviceRegistryPropertyW(set, &device, kLocationPathsProperty, nullptr,
                                           reinterpret_cast<PBYTE>(locationPaths), kLocationPathsBytes,
                                           nullptr) ||
        locationPaths[0] == L'\0') {
        return 0;
    }
    wchar_t instanceId[kInstanceIdUnits] = {};
    if (!SetupDiGetDeviceInstanceIdW(set, &device, instanceId, kInstanceIdUnits, nullptr)) return 0;
    instanceId[kInstanceIdUnits - 1] = L'\0';
    const std::string id = ZelLib::WideToUtf8(AsUtf16(instanceId));
    if (id.size() < 3) return 0;
    return ClassifyInstanceId(id);
}

bool QueryNdisAddress(HANDLE driver, DWORD oid, unsigned char (&answer)[kNdisAnswerBytes]) {
    std::memset(answer, 0, sizeof answer);
    DWORD returned = 0;
    return DeviceIoControl(driver, kIoctlNdisQueryGlobalStats, &oid, sizeof oid, answer, sizeof answer,
                           &returned, nullptr) != FALSE;
}

bool ReadAdapterMac(HDEVINFO set, SP_DEVICE_INTERFACE_DATA& deviceInterface, std::string& macText) {
    DWORD size = 0;
    SetupDiGetDeviceInterfaceDetailW(set, &deviceInterface, nullptr, 0, &size, nullptr);
    if (size == 0) return false;
    std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[size]);
    if (!block) return false;
    std::memset(block.get(), 0, size);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(block.get());
    // The size field holds the header's size, not the block's: 6 on 32-bit Windows
    // (packed DWORD and one WCHAR), 8 on 64-bit; sizeof gives the right one for the
    // build.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (!SetupDiGetDeviceInterfaceDetailW(set, &deviceInterface, detail, size, nullptr, nullptr))
        return false;

    HANDLE driver = CreateFileW(detail->DevicePath, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    block.reset();
    if (driver == INVALID_HANDLE_VALUE) return false;

    unsigned char answer[kNdisAnswerBytes];
    bool ok = QueryNdisAddress(driver, kOidPermanentAddress, answer) && !IsZeroMac(answer);
    if (!ok) ok = QueryNdisAddress(driver, kOidCurrentAddress, answer) && !IsZeroMac(answer);
    CloseHandle(driver);
    if (!ok) return false;
    macText = FormatMac(answer);
    return true;
}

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

// The bus of an IP adapter, named by its GUID text, from its connection entry. The
// entry's text is compared as written: a lower-case bus name is kBusOther.
int32_t GetAdapterBusClass(const char* adapterName) {
    RegistryKey connections;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kNetworkConnectionsKey, 0, KEY_READ, &connections.handle) !=
        ERROR_SUCCESS) {
        return kBusOther;
    }
    const std::u16string subkey = ZelLib::Utf8ToWide(adapterName) + u"\\Connection";
    RegistryKey connection;
    if (RegOpenKeyExW(connections.handle, AsWide(subkey), 0, KEY_READ, &connection.handle) != ERROR_SUCCESS) {
        return kBusOther;
    }
    // One unit beyond the limit keeps the text terminated whatever the value holds.
    wchar_t value[kPnpInstanceIdMaxBytes / sizeof(wchar_t) + 1] = {};
    DWORD bytes = kPnpInstanceIdMaxBytes;
    if (RegQueryValueExW(connection.handle, L"PnpInstanceID", nullptr, nullptr,
                         reinterpret_cast<LPBYTE>(value), &bytes) != ERROR_SUCCESS ||
        bytes <= 6) {
        return kBusOther;
    }
    return ClassifyPnpInstanceId(ZelLib::WideToUtf8(AsUtf16(value)));
}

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

class CWin32AdapterSources final : public IAdapterSources {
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

    std::vector<AdapterCandidate> EnumNdisAdapters() override {
        std::vector<AdapterCandidate> candidates;
        HDEVINFO set =
            SetupDiGetClassDevsW(&kNdisLanInterfaceClass, nullptr, nullptr, kPresentDeviceInterfaces);
        if (set == INVALID_HANDLE_VALUE) return candidates;
        try {
            for (DWORD index = 0; index < kMaxDeviceIndexes; ++index) {
                SP_DEVINFO_DATA device{};
                device.cbSize = sizeof device;
                if (!SetupDiEnumDeviceInfo(set, index, &device)) break;
                const int32_t busClass = ClassifyDevice(set, device);
                if (busClass == 0) continue;
                // The device and the interface at one index are taken to belong together.
                SP_DEVICE_INTERFACE_DATA deviceInterface{};
                deviceInterface.cbSize = sizeof deviceInterface;
                if (!SetupDiEnumDeviceInterfaces(set, nullptr, &kNdisLanInterfaceClass, index,
                                                 &deviceInterface)) {
                    continue;
                }
                std::string macText;
                if (!ReadAdapterMac(set, deviceInterface, macText)) continue;
                candidates.push_back({macText, busClass});
            }
        } catch (...) {
            SetupDiDestroyDeviceInfoList(set);
            throw;
        }
        SetupDiDestroyDeviceInfoList(set);
        return candidates;
    }

    std::vector<AdapterCandidate> EnumIpAdapters() override {
        std::vector<AdapterCandidate> candidates;
        ULONG size = 0;
        GetAdaptersInfo(nullptr, &size);
        if (size == 0) return candidates;
        std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[size]);
        if (!block) return candidates;
        auto* first = reinterpret_cast<IP_ADAPTER_INFO*>(block.get());
        if (GetAdaptersInfo(first, &size) != ERROR_SUCCESS) return candidates;
        for (const IP_ADAPTER_INFO* adapter = first; adapter != nullptr; adapter = adapter->Next) {
            if (adapter->AddressLength != 6 || IsZeroMac(adapter->Address)) continue;
            candidates.push_back({FormatMac(adapter->Address), GetAdapterBusClass(adapter->AdapterName)});
        }
        return candidates;
    }
};

}  // namespace

IAdapterSources& PlatformAdapterSources() {
    // Kept until the module unloads: the first probe may run on the worker while the
    // process ends.
    static CWin32AdapterSources* const sources = ZelLib::KeepUntilUnload(new CWin32AdapterSources);
    return *sources;
}

}  // namespace ORQM
