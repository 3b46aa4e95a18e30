// Windows: the current user's proxy settings as WinHTTP reads them. Apart from the
// rest of the platform layer because WinHTTP's header and WinINet's (the URL cracker)
// declare the same names and cannot meet in one file.
#include "support/platform/Platform.h"

#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <condition_variable>
#include <cwchar>
#include <map>
#include <memory>
#include <mutex>
#include <new>

namespace ZelLib {
namespace platform {

namespace {

std::wstring Wide(const std::string& text) {
    const std::u16string units = Utf8ToUtf16(text.data(), text.size());
    return std::wstring(units.begin(), units.end());
}

// A text WinHTTP handed over, freed with the allocator it came from.
class GlobalText {
public:
    GlobalText() = default;
    ~GlobalText() {
        if (text_) {
            GlobalFree(text_);
        }
    }
    GlobalText(const GlobalText&) = delete;
    GlobalText& operator=(const GlobalText&) = delete;
    LPWSTR* Out() { return &text_; }
    void Take(LPWSTR text) { text_ = text; }
    std::string Utf8() const {
        return text_ ? Utf16ToUtf8(reinterpret_cast<const char16_t*>(text_), std::wcslen(text_)) : std::string();
    }
    bool Empty() const { return !text_ || !*text_; }

private:
    LPWSTR text_ = nullptr;
};

// One automatic resolution per URL and settings: the callers that want it while it
// runs wait for the same one, and its answer serves them for kAutoProxyCacheMs.
struct AutoProxyEntry {
    bool running = false;
    DWORD startedAt = 0;
    bool answered = false;
    DWORD answeredAt = 0;
    AutoProxyAnswer answer = AutoProxyAnswer::kNoAnswer;
    std::string proxies, bypass;
};

struct AutoProxyCache {
    std::mutex mutex;
    std::condition_variable answered;
    std::map<std::string, AutoProxyEntry> entries;
};

AutoProxyCache& TheAutoProxyCache() {
    static AutoProxyCache cache;
    return cache;
}

struct AutoProxyJob {
    std::string key;
    std::wstring url, scriptUrl;
    bool autoDetect;
    HMODULE module;  // a reference that keeps the module loaded while the job runs
};

AutoProxyAnswer RunAutoProxy(const AutoProxyJob& job, std::string& proxies, std::string& bypass) {
    HINTERNET session =
        WinHttpOpen(L"ORQPort", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    if (!session) {
        return AutoProxyAnswer::kNoAnswer;
    }
    // The script's download ends on its own soon after the callers stopped waiting.
    const int bound = static_cast<int>(kAutoProxyWaitMs);
    WinHttpSetTimeouts(session, bound, bound, bound, bound);
    WINHTTP_AUTOPROXY_OPTIONS options{};
    if (job.autoDetect) {
        options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    if (!job.scriptUrl.empty()) {
        options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
        options.lpszAutoConfigUrl = job.scriptUrl.c_str();
    }
    WINHTTP_PROXY_INFO info{};
    AutoProxyAnswer answer = AutoProxyAnswer::kNoAnswer;
    if (WinHttpGetProxyForUrl(session, job.url.c_str(), &options, &info)) {
        GlobalText proxyList, bypassList;
        proxyList.Take(info.lpszProxy);
        bypassList.Take(info.lpszProxyBypass);
        if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && !proxyList.Empty()) {
            proxies = proxyList.Utf8();
            bypass = bypassList.Utf8();
            answer = AutoProxyAnswer::kProxies;
        } else {
            answer = AutoProxyAnswer::kDirect;
        }
    }
    WinHttpCloseHandle(session);
    return answer;
}

// The resolution runs on a thread of its own, because the system bounds neither the
// detection nor a script that never returns. The thread holds a reference on the
// module, so a host that unloads the module meanwhile unloads it only when the thread
// has let go, as its very last act.
DWORD WINAPI AutoProxyThread(void* raw) {
    HMODULE module = nullptr;
    {
        std::unique_ptr<AutoProxyJob> job(static_cast<AutoProxyJob*>(raw));
        module = job->module;
        std::string proxies, bypass;
        AutoProxyAnswer answer = AutoProxyAnswer::kNoAnswer;
        try {
            answer = RunAutoProxy(*job, proxies, bypass);
        } catch (const std::bad_alloc&) {
            answer = AutoProxyAnswer::kNoAnswer;
        }
        AutoProxyCache& cache = TheAutoProxyCache();
        {
            std::lock_guard<std::mutex> guard(cache.mutex);
            auto found = cache.entries.find(job->key);
            if (found != cache.entries.end()) {
                AutoProxyEntry& entry = found->second;
                entry.running = false;
                entry.answered = true;
                entry.answeredAt = GetTickCount();
                entry.answer = answer;
                entry.proxies.swap(proxies);
                entry.bypass.swap(bypass);
            }
        }
        cache.answered.notify_all();
    }
    FreeLibraryAndExitThread(module, 0);
}

bool StartAutoProxy(const std::string& key, const std::string& url, const SystemProxySettings& settings) {
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&AutoProxyThread),
                            &module)) {
        return false;
    }
    std::unique_ptr<AutoProxyJob> job(new (std::nothrow) AutoProxyJob{key, Wide(url),
                                                                      Wide(settings.scriptUrl),
                                                                      settings.autoDetect, module});
    HANDLE thread = job ? CreateThread(nullptr, 0, &AutoProxyThread, job.get(), 0, nullptr) : nullptr;
    if (!thread) {
        FreeLibrary(module);
        return false;
    }
    job.release();  // the thread's now
    CloseHandle(thread);
    return true;
}

}  // namespace

bool ReadSystemProxySettings(SystemProxySettings& out) {
    out = SystemProxySettings();
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) {
        return false;
    }
    GlobalText scriptUrl, proxies, bypass;
    scriptUrl.Take(config.lpszAutoConfigUrl);
    proxies.Take(config.lpszProxy);
    bypass.Take(config.lpszProxyBypass);
    out.autoDetect = config.fAutoDetect != FALSE;
    out.scriptUrl = scriptUrl.Utf8();
    out.proxies = proxies.Utf8();
    out.bypass = bypass.Utf8();
    return true;
}

AutoProxyAnswer ResolveAutoProxy(const std::string& url, const SystemProxySettings& settings, std::string& proxies,
                                 std::string& bypass) {
    proxies.clear();
    bypass.clear();
    if (!settings.autoDetect && settings.scriptUrl.empty()) {
        return AutoProxyAnswer::kNoAnswer;
    }
    const std::string key = std::string(settings.autoDetect ? "detect " : "") + settings.scriptUrl + " " + url;
    AutoProxyCache& cache = TheAutoProxyCache();
    std::unique_lock<std::mutex> lock(cache.mutex);
    const DWORD now = GetTickCount();
    for (auto it = cache.entries.begin(); it != cache.entries.end();) {
        const AutoProxyEntry& entry = it->second;
        if (!entry.running && (!entry.answered || now - entry.answeredAt >= kAutoProxyCacheMs)) {
            it = cache.entries.erase(it);
        } else {
            ++it;
        }
    }
    AutoProxyEntry& entry = cache.entries[key];
    if (!(entry.answered && now - entry.answeredAt < kAutoProxyCacheMs) && !entry.running) {
        entry.answered = false;
        if (!StartAutoProxy(key, url, settings)) {
            cache.entries.erase(key);
            return AutoProxyAnswer::kNoAnswer;
        }
        entry.running = true;
        entry.startedAt = now;
    }
    // A resolution that has already used up the wait is not waited for again.
    const DWORD waited = entry.answered ? 0 : now - entry.startedAt;
    if (!entry.answered && waited < kAutoProxyWaitMs) {
        cache.answered.wait_for(lock, std::chrono::milliseconds(kAutoProxyWaitMs - waited), [&] {
            auto found = cache.entries.find(key);
            return found == cache.entries.end() || found->second.answered;
        });
    }
    auto found = cache.entries.find(key);
    if (found == cache.entries.end() || !found->second.answered) {
        return AutoProxyAnswer::kNoAnswer;
    }
    proxies = found->second.proxies;
    bypass = found->second.bypass;
    return found->second.answer;
}

}  // namespace platform
}  // namespace ZelLib
