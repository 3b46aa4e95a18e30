// Device identity: the preferred adapter chosen once per process, and the device key
// made from its MAC text.
#include "device/DeviceIdentity.h"

#include <openssl/evp.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>

#include "support/Lifetime.h"
#include "support/Logger.h"
#include "support/SoftAssert.h"

namespace ORQM {

namespace {

// Set by the first probe whatever its outcome; the choice is never revisited, even
// when adapters come and go later.
std::once_flag probed;
std::atomic<IAdapterSources*> probeSourcesForTesting{nullptr};

// Function-local so that it exists whenever the first caller arrives, even during the
// static initialisation of another unit; kept until the module unloads, since the
// worker reads it while converting events, also while the process ends.
std::string& CachedMac() {
    static std::string* const cachedMac = ZelLib::KeepUntilUnload(new std::string);
    return *cachedMac;
}

int32_t BusOfPrefix(const char prefix[3]) {
    if (std::memcmp(prefix, "PCI", 3) == 0) return kBusPci;
    if (std::memcmp(prefix, "ISA", 3) == 0) return kBusIsa;
    if (std::memcmp(prefix, "USB", 3) == 0) return kBusUsb;
    return kBusOther;
}

}  // namespace

// ---- Adapter choice -------------------------------------------------------------

std::string ChooseMacAddress(IAdapterSources& sources) {
    std::vector<AdapterCandidate> interfaces;
    // Inside a guest only the adapter list counts. The second back door is not tried
    // once the first has answered: outside its hypervisor each one costs a fault.
    if (!sources.IsVirtualPcGuest() && !sources.IsVmwareGuest()) {
        interfaces = sources.EnumNdisAdapters();
    }
    const std::vector<AdapterCandidate> adapters = sources.EnumIpAdapters();
    const std::vector<AdapterCandidate>* const lists[] = {&interfaces, &adapters};

    // The bus outranks the source; within one bus the interface list outranks the
    // adapter list, and within one list the earlier entry wins.
    for (int32_t bus = kBusPci; bus <= kBusOther; ++bus) {
        for (const std::vector<AdapterCandidate>* list : lists) {
            for (const AdapterCandidate& candidate : *list) {
                if (candidate.busClass == bus) return candidate.macText;
            }
        }
    }
    return std::string();
}

void ProbeMacAddress() {
    std::call_once(probed, [] {
        try {
            IAdapterSources* sources = probeSourcesForTesting.load();
            CachedMac() = ChooseMacAddress(sources ? *sources : PlatformAdapterSources());
        } catch (const std::exception&) {
            // A failed probe is final as well; the text stays empty.
        }
    });
}

const char* GetMacAddress() {
    ProbeMacAddress();
    return CachedMac().c_str();
}

void SetProbeSourcesForTesting(IAdapterSources* sources) {
    probeSourcesForTesting.store(sources);
}

// ---- Shared by the platform files ---------------------------------------------

int32_t ClassifyInstanceId(const std::string& instanceId) {
    if (instanceId.size() < 3) return kBusOther;
    char prefix[3];
    for (size_t i = 0; i < 3; ++i) {
        const char c = instanceId[i];
        prefix[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return BusOfPrefix(prefix);
}

int32_t ClassifyPnpInstanceId(const std::string& pnpInstanceId) {
    if (pnpInstanceId.size() < 3) return kBusOther;
    return BusOfPrefix(pnpInstanceId.data());
}

std::string FormatMac(const unsigned char bytes[6]) {
    char text[32];
    std::snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X-%02X", bytes[0], bytes[1], bytes[2], bytes[3],
                  bytes[4], bytes[5]);
    return text;
}

bool IsZeroMac(const unsigned char bytes[6]) {
    for (size_t i = 0; i < 6; ++i) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

// ---- Device key -----------------------------------------------------------------

std::string Md5Hex(const void* data, size_t length) {
    if (data == nullptr || length == 0) return std::string();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (EVP_Digest(data, length, digest, &digestLength, EVP_md5(), nullptr) != 1 || digestLength != 16) {
        return std::string();
    }
    static const char kHexDigits[] = "0123456789abcdef";
    std::string text(2 * digestLength, '0');
    for (unsigned int i = 0; i < digestLength; ++i) {
        text[2 * i] = kHexDigits[digest[i] >> 4];
        text[2 * i + 1] = kHexDigits[digest[i] & 0x0F];
    }
    return text;
}

CLoggerServer::CLoggerServer() = default;
CLoggerServer::~CLoggerServer() = default;

std::string CLoggerServer::GetDeviceKey() {
    std::string key;
    // Held across the first probe, so that concurrent first callers hash one text.
    ZelLib::platform::LockGuard hold(lock);
    try {
        const char* mac = GetMacAddress();
        key = Md5Hex(mac, std::strlen(mac));
    } catch (const std::exception&) {
        key.clear();
    }
    return key;
}

CLoggerServer* GetLoggerServer() {
    try {
        // A constructor that throws leaves the static unset; the next call tries again.
        // Kept until the module unloads, like every object the worker uses.
        static CLoggerServer* const provider = ZelLib::KeepUntilUnload(new CLoggerServer);
        return provider;
    } catch (const std::exception&) {
        ZASSERT(0);
        ZLOG_ERROR("Error: device identity provider could not be created");
        return nullptr;
    }
}

std::string CurrentDeviceKey() {
    CLoggerServer* provider = GetLoggerServer();
    return provider ? provider->GetDeviceKey() : std::string();
}

const char* DeviceKeyText() {
    // A fixed array rather than a string: its address is the same on every call, also
    // when the computation failed and left it empty.
    static char keyText[33];
    static std::once_flag computed;
    std::call_once(computed, [] {
        try {
            CLoggerServer* provider = GetLoggerServer();
            if (provider == nullptr) return;
            const std::string key = provider->GetDeviceKey();
            if (key.size() < sizeof keyText) {
                std::memcpy(keyText, key.c_str(), key.size() + 1);
            } else {
                ZASSERT(0);
            }
        } catch (const std::exception&) {
            keyText[0] = '\0';
        }
    });
    return keyText;
}

}  // namespace ORQM
