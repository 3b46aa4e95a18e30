// A host as a Windows team builds it with Microsoft's C++ ABI (clang-cl, lld-link),
// from the kit alone: the public header, and either the import library
// (ORQ_KIT_LINKED: ORQInit, ORQGetVersion and ORQGetDeviceKey bound at load time) or
// nothing (the exports found with GetProcAddress, the device key by ordinal 32).
// Freestanding: no C or C++ runtime exists for this ABI here, so it declares the few
// kernel32 functions it calls and has its own entry point. It starts the manager for
// the application "kit" with its own __cdecl log handler in place, prints the version,
// the device key and the product record's appId, and exits 0 when each of them is
// sound and the handler received the module's lines.
#include <ORQPort.h>

extern "C" {
__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* data, unsigned long size,
                                              unsigned long* written, void* overlapped);
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(unsigned int code);
#if !defined(ORQ_KIT_LINKED)
__declspec(dllimport) void* __stdcall LoadLibraryA(const char* name);
__declspec(dllimport) void* __stdcall GetProcAddress(void* module, const char* name);
#endif
}

// Microsoft's compilers mark code that uses floating point with a reference to this
// symbol, which their C runtime defines; there is none here.
extern "C" int _fltused = 0;

namespace {

const unsigned long kStdOutput = static_cast<unsigned long>(-11);

unsigned long Length(const char* text) {
    unsigned long n = 0;
    while (text[n]) ++n;
    return n;
}

void Print(const char* text) {
    unsigned long written = 0;
    WriteFile(GetStdHandle(kStdOutput), text, Length(text), &written, nullptr);
}

void PrintLine(const char* label, const char* value) {
    Print(label);
    Print(value ? value : "(null)");
    Print("\n");
}

int g_failures = 0;

void Check(bool ok, const char* what) {
    if (!ok) {
        ++g_failures;
        PrintLine("FAIL: ", what);
    }
}

bool StartsWith(const char* text, const char* prefix) {
    for (; *prefix; ++prefix, ++text) {
        if (*text != *prefix) return false;
    }
    return true;
}

// "" or 32 lower-case hex digits.
bool IsDeviceKey(const char* key) {
    unsigned long n = 0;
    for (; key[n]; ++n) {
        const char c = key[n];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return n == 0 || n == 32;
}

struct Exports {
    ORQInitFn init;
    ORQGetVersionFn version;
    ORQGetDeviceKeyFn deviceKey;
    ORQSetLogHandlerFn setLogHandler;
    ORQGetLastOutcomeFn lastOutcome;
};

// Lines the module handed to the host's log, from any of its threads.
volatile long g_lines = 0;
volatile long g_badLines = 0;

void ORQ_CALL CountLine(void* context, int level, const char* line) {
    __atomic_fetch_add(&g_lines, 1, __ATOMIC_SEQ_CST);
    if (context != &g_lines || level < ORQ_LOG_INFO || level > ORQ_LOG_ERROR || !line) {
        __atomic_fetch_add(&g_badLines, 1, __ATOMIC_SEQ_CST);
    }
}

bool FindExports(Exports& out) {
#if defined(ORQ_KIT_LINKED)
    out.init = &ORQInit;
    out.version = &ORQGetVersion;
    out.deviceKey = &ORQGetDeviceKey;
    out.setLogHandler = &ORQSetLogHandler;
    out.lastOutcome = &ORQGetLastOutcome;
    return true;
#else
    void* module = LoadLibraryA("ORQPort.dll");
    if (!module) return false;
    out.init = reinterpret_cast<ORQInitFn>(GetProcAddress(module, "ORQInit"));
    out.version = reinterpret_cast<ORQGetVersionFn>(GetProcAddress(module, "ORQGetVersion"));
    // MAKEINTRESOURCEA(32): the ordinal in the low word of the name pointer.
    out.deviceKey = reinterpret_cast<ORQGetDeviceKeyFn>(
        GetProcAddress(module, reinterpret_cast<const char*>(static_cast<unsigned long>(32))));
    out.setLogHandler = reinterpret_cast<ORQSetLogHandlerFn>(GetProcAddress(module, "ORQSetLogHandler"));
    out.lastOutcome = reinterpret_cast<ORQGetLastOutcomeFn>(GetProcAddress(module, "ORQGetLastOutcome"));
    Check(GetProcAddress(module, "ORQGetDeviceKey") == nullptr, "the device key has no name");
    return out.init && out.version && out.deviceKey && out.setLogHandler && out.lastOutcome;
#endif
}

int Run() {
    Exports exports = {};
    if (!FindExports(exports)) {
        Print("FAIL: the module's exports were not found\n");
        return 2;
    }
    const char* version = exports.version();
    PrintLine("version: ", version);
    Check(version && StartsWith(version, "ORQPort "), "the version names the module");

    const char* key = exports.deviceKey();
    PrintLine("device key: ", key);
    Check(key && IsDeviceKey(key), "the device key is empty or 32 hex digits");
    Check(key == exports.deviceKey(), "the device key is the same text on every call");

    exports.setLogHandler(&CountLine, const_cast<long*>(&g_lines));
    ORQM::IORQManager* manager = exports.init("kit");
    Check(manager != nullptr, "the manager starts");
    if (manager) {
        ORQM::IDataAgent* product = manager->GetProductInfo();
        Check(product != nullptr, "the product record is there");
        if (product) {
            const char* appId = product->GetString("result/appId");
            PrintLine("appId: ", appId);
            Check(appId && *appId, "the product record holds an appId");
            // The results that cross in other registers than a pointer's (EDX:EAX, the
            // x87 stack, AL), to the bit; the service's record holds these members.
            Check(product->GetInt64("result/big") == 9007199254740993LL, "a 64-bit result to the bit");
            const double ratio = product->GetDouble("result/ratio");
            unsigned long long bits = 0;
            __builtin_memcpy(&bits, &ratio, sizeof bits);
            Check(bits == 0x3FB999999999999AULL, "a double result to the bit");
            Check(product->GetBool("result/on") && !product->GetBool("result/off"), "bool results");
            Check(product->GetInt("result/small") == -7, "a 32-bit result");
            Check(product->GetCount("result/list") == 3, "a count");
            product->Release();
        }
        // A refused call and its cause, read back through the export; then a success.
        Check(manager->ReceiveCoupons("") == nullptr, "an empty coupon list is refused");
        char cause[64];
        Check(exports.lastOutcome(cause, sizeof cause) == ORQ_OUTCOME_BAD_CALL, "the outcome of a refused call");
        PrintLine("outcome: ", cause);
        Check(StartsWith(cause, "Invalid cuponsId"), "the outcome names the cause");
        Check(exports.lastOutcome(nullptr, 0) == ORQ_OUTCOME_BAD_CALL, "the kind alone, without a text");
        ORQM::IDataAgent* again = manager->GetProductInfo();
        Check(exports.lastOutcome(cause, sizeof cause) == ORQ_OUTCOME_OK && cause[0] == '\0',
              "a success after a failure gives 0 and no text");
        if (again) again->Release();
        manager->Release();
    }
    // The module's threads have ended with the manager.
    exports.setLogHandler(nullptr, nullptr);
    Check(__atomic_load_n(&g_lines, __ATOMIC_SEQ_CST) > 0, "the host's __cdecl log handler received lines");
    Check(__atomic_load_n(&g_badLines, __ATOMIC_SEQ_CST) == 0, "every line came with the host's context, a level and a text");
    return g_failures == 0 ? 0 : 1;
}

}  // namespace

extern "C" void __cdecl HostEntry() { ExitProcess(static_cast<unsigned int>(Run())); }
