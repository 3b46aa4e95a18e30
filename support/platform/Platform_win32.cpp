// Windows implementation of the platform layer.
#include "support/platform/Platform.h"

#include <winsock2.h>
#include <windows.h>
#include <process.h>
#include <wininet.h>

#include <climits>
#include <new>

#include "support/platform/UrlRules.h"

namespace ZelLib {
namespace platform {

namespace {

std::wstring Wide(const char* text) {
    const std::u16string units = text ? Utf8ToUtf16(text, std::char_traits<char>::length(text)) : std::u16string();
    return std::wstring(units.begin(), units.end());
}

// ---- Threads ------------------------------------------------------------------
// What the new thread needs. The thread owns it, because the Thread object may be
// gone before the thread ends (its destructor does not wait).
struct ThreadStart {
    ThreadProc proc;
    void* arg;
    bool run = true;  // cleared for a thread that is dropped without ever being resumed
};

unsigned __stdcall ThreadEntry(void* raw) {
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
    return start->run ? static_cast<unsigned>(start->proc(start->arg)) : 0u;
}

class Win32Thread final : public Thread {
public:
    Win32Thread(HANDLE handle, ThreadStart* start) : handle_(handle), start_(start) {}
    ~Win32Thread() override {
        if (!resumed_) {
            // Still suspended, so nothing reads `run` concurrently; letting it go keeps
            // the thread and its start block from lingering for the life of the process.
            start_->run = false;
            ResumeThread(handle_);
        }
        CloseHandle(handle_);
    }

    bool Resume() override {
        if (resumed_) {
            return true;
        }
        resumed_ = ResumeThread(handle_) != static_cast<DWORD>(-1);
        return resumed_;
    }
    int Join() override {
        if (WaitForSingleObject(handle_, INFINITE) != WAIT_OBJECT_0) {
            return -1;
        }
        DWORD code = 0;
        if (!GetExitCodeThread(handle_, &code)) {
            return -1;
        }
        return static_cast<int>(code);
    }

private:
    HANDLE handle_;
    ThreadStart* start_;  // owned by the thread from creation on
    bool resumed_ = false;
};

// ---- Semaphore -----------------------------------------------------------------
class Win32Semaphore final : public Semaphore {
public:
    explicit Win32Semaphore(HANDLE handle) : handle_(handle) {}
    ~Win32Semaphore() override { CloseHandle(handle_); }

    WaitResult WaitReal(uint32_t limitMs) override {
        static_assert(kWaitForever == INFINITE, "the layer's forever is the system's");
        switch (WaitForSingleObject(handle_, limitMs)) {
            case WAIT_OBJECT_0:
                return WaitResult::kTaken;
            case WAIT_TIMEOUT:
                return WaitResult::kTimedOut;
            default:
                return WaitResult::kFailed;
        }
    }
    bool TryTake() override { return WaitForSingleObject(handle_, 0) == WAIT_OBJECT_0; }
    // The system refuses a release past the maximum and then adds nothing.
    bool Release(long count) override { return count > 0 && ReleaseSemaphore(handle_, count, nullptr) != FALSE; }

private:
    HANDLE handle_;
};

}  // namespace

std::unique_ptr<Thread> CreateSuspendedThread(ThreadProc proc, void* arg) {
    if (!proc) {
        return nullptr;
    }
    auto start = std::make_unique<ThreadStart>(ThreadStart{proc, arg});
    // _beginthreadex rather than CreateThread: the thread then gets the C runtime's
    // per-thread state set up and torn down.
    const uintptr_t handle = _beginthreadex(nullptr, 0, &ThreadEntry, start.get(), CREATE_SUSPENDED, nullptr);
    if (handle == 0) {
        return nullptr;
    }
    return std::make_unique<Win32Thread>(reinterpret_cast<HANDLE>(handle), start.release());
}

unsigned long CurrentThreadId() { return GetCurrentThreadId(); }

std::unique_ptr<Semaphore> MakeSemaphore(long initial, long maximum) {
    if (maximum <= 0 || initial < 0 || initial > maximum) {
        return nullptr;
    }
    HANDLE handle = CreateSemaphoreW(nullptr, initial, maximum, nullptr);
    if (!handle) {
        return nullptr;
    }
    return std::make_unique<Win32Semaphore>(handle);
}

// ---- Lock ----------------------------------------------------------------------
struct Lock::Impl {
    CRITICAL_SECTION section;
};

Lock::Lock() : impl_(new Impl) { InitializeCriticalSection(&impl_->section); }
Lock::~Lock() { DeleteCriticalSection(&impl_->section); }
void Lock::Enter() { EnterCriticalSection(&impl_->section); }
void Lock::Leave() { LeaveCriticalSection(&impl_->section); }

// ---- Time ------------------------------------------------------------------------
uint32_t SystemTickCount() { return GetTickCount(); }

void SystemSleepMs(uint32_t ms) { Sleep(ms); }

LocalTime LocalNow() {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    return LocalTime{now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds};
}

// ---- Files -----------------------------------------------------------------------
bool FileExists(const char* path) {
    if (!path || !*path) {
        return false;
    }
    const DWORD attributes = GetFileAttributesW(Wide(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool AppendToExistingFile(const char* path, const std::string& text) {
    if (!path || !*path) {
        return false;
    }
    // OPEN_EXISTING: a file that vanished between the test and the open stays absent.
    // FILE_APPEND_DATA alone makes every write land at the current end, also when
    // another process appends at the same time.
    HANDLE file = CreateFileW(Wide(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    // Text mode, the way the file is read on this system: every line feed is written
    // as CR LF.
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n') {
            out.push_back('\r');
        }
        out.push_back(c);
    }
    // One write per record, so concurrent records do not interleave.
    bool ok = out.size() <= MAXDWORD;
    const char* p = out.data();
    DWORD left = ok ? static_cast<DWORD>(out.size()) : 0;
    while (ok && left > 0) {
        DWORD written = 0;
        if (!WriteFile(file, p, left, &written, nullptr) || written == 0) {
            ok = false;
            break;
        }
        p += written;
        left -= written;
    }
    CloseHandle(file);
    return ok;
}

std::string TraceFilePath() { return "c:\\devroot\\result.log"; }

// ---- Diagnostics -------------------------------------------------------------------
void DebuggerOutput(const char* line) { OutputDebugStringA(line); }

// ---- Text ------------------------------------------------------------------------
// Flags 0: invalid input becomes U+FFFD rather than failing the conversion.
std::u16string Utf8ToUtf16(const char* text, size_t length) {
    std::u16string out;
    if (!text || length == 0 || length > static_cast<size_t>(INT_MAX)) {
        return out;
    }
    const int inLength = static_cast<int>(length);
    const int needed = MultiByteToWideChar(CP_UTF8, 0, text, inLength, nullptr, 0);
    if (needed <= 0) {
        return out;
    }
    out.resize(static_cast<size_t>(needed));
    const int written =
        MultiByteToWideChar(CP_UTF8, 0, text, inLength, reinterpret_cast<wchar_t*>(&out[0]), needed);
    out.resize(written > 0 ? static_cast<size_t>(written) : 0u);
    return out;
}

std::string Utf16ToUtf8(const char16_t* text, size_t length) {
    std::string out;
    if (!text || length == 0 || length > static_cast<size_t>(INT_MAX)) {
        return out;
    }
    const auto* units = reinterpret_cast<const wchar_t*>(text);
    const int inLength = static_cast<int>(length);
    const int needed = WideCharToMultiByte(CP_UTF8, 0, units, inLength, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) {
        return out;
    }
    out.resize(static_cast<size_t>(needed));
    const int written = WideCharToMultiByte(CP_UTF8, 0, units, inLength, &out[0], needed, nullptr, nullptr);
    out.resize(written > 0 ? static_cast<size_t>(written) : 0u);
    return out;
}

// ---- Connections -------------------------------------------------------------------
// Windows raises no signal for a dropped connection: the write fails with an error.
struct QuietBrokenPipes::Impl {};
QuietBrokenPipes::QuietBrokenPipes() = default;
QuietBrokenPipes::~QuietBrokenPipes() = default;

namespace {

class Win32SocketHold final : public SocketHold {
public:
    Win32SocketHold() { InitializeCriticalSection(&section_); }
    ~Win32SocketHold() override {
        if (socket_ != INVALID_SOCKET) {
            closesocket(socket_);
        }
        DeleteCriticalSection(&section_);
    }
    // A duplicate made for this very process is a second handle on the same socket.
    // The one held before is closed under the lock, so that a cut on another thread
    // never meets it closed (its value may already name another socket).
    bool Take(uintptr_t socket) override {
        WSAPROTOCOL_INFOW info;
        SOCKET second = INVALID_SOCKET;
        if (WSADuplicateSocketW(static_cast<SOCKET>(socket), GetCurrentProcessId(), &info) == 0) {
            second = WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
        }
        EnterCriticalSection(&section_);
        const SOCKET before = socket_;
        socket_ = second;
        LeaveCriticalSection(&section_);
        if (before != INVALID_SOCKET) {
            closesocket(before);
        }
        return second != INVALID_SOCKET;
    }
    // A shutdown alone does not end a wait already under way in select or WSAPoll on
    // the owner's handle (it goes on to its time-out); those waits are I/O requests on
    // the socket, and cancelling the socket's requests ends them at once with an error.
    void ShutDown() override {
        EnterCriticalSection(&section_);
        if (socket_ != INVALID_SOCKET) {
            shutdown(socket_, SD_BOTH);
            CancelIoEx(reinterpret_cast<HANDLE>(socket_), nullptr);
        }
        LeaveCriticalSection(&section_);
    }

private:
    CRITICAL_SECTION section_;
    SOCKET socket_ = INVALID_SOCKET;
};

}  // namespace

// Nothing to reserve but the object: a duplicate is made from its socket.
std::unique_ptr<SocketHold> ReserveSocketHold() { return std::unique_ptr<SocketHold>(new (std::nothrow) Win32SocketHold()); }

// The system stops the other threads before the module ends at process exit, and an
// unload comes only after the host released the manager: no exchange is ever broken off.
bool ThreadsRunDuringExit() { return false; }

// Winsock has no socket pair, and the module needs none here: the host's global
// objects are destroyed before the module's, which live until it is detached.
bool MakeLocalSocketPair(uintptr_t (&)[2]) { return false; }

bool WaitReadable(uintptr_t socket, uint32_t limitMs) {
    WSAPOLLFD entry{static_cast<SOCKET>(socket), POLLRDNORM, 0};
    return WSAPoll(&entry, 1, limitMs > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(limitMs)) > 0;
}

// ---- URL splitting ---------------------------------------------------------------
// The system's URL cracker on the UTF-16 form, without decoding, so escapes stay as
// written. Each component gets a fixed buffer; one that does not fit fails the whole
// split.
bool SplitUrl(const std::string& written, UrlComponents& out) {
    out = UrlComponents();
    const std::string text(written.c_str());  // up to the first NUL
    // Checked here because not every cracker rejects a port past 65535 (Wine's
    // truncates it to 16 bits).
    uint16_t writtenPort = 0;
    if (!WrittenPort(text, writtenPort)) {
        return false;
    }
    const std::wstring url = Wide(text.c_str());
    constexpr DWORD kBuffer = static_cast<DWORD>(kUrlComponentMax + 1);
    if (url.empty() || url.size() > MAXDWORD) {
        return false;
    }
    wchar_t scheme[kBuffer], host[kBuffer], user[kBuffer], password[kBuffer], path[kBuffer], extra[kBuffer];
    URL_COMPONENTSW parts{};
    parts.dwStructSize = sizeof(parts);
    parts.lpszScheme = scheme;
    parts.dwSchemeLength = kBuffer;
    parts.lpszHostName = host;
    parts.dwHostNameLength = kBuffer;
    parts.lpszUserName = user;
    parts.dwUserNameLength = kBuffer;
    parts.lpszPassword = password;
    parts.dwPasswordLength = kBuffer;
    parts.lpszUrlPath = path;
    parts.dwUrlPathLength = kBuffer;
    parts.lpszExtraInfo = extra;
    parts.dwExtraInfoLength = kBuffer;
    if (!InternetCrackUrlW(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) {
        return false;
    }
    auto take = [](const wchar_t* units, DWORD length) {
        return Utf16ToUtf8(reinterpret_cast<const char16_t*>(units), length);
    };
    out.scheme = take(scheme, parts.dwSchemeLength);
    // Callers compare schemes in lower case, as the portable rules report them.
    for (char& c : out.scheme) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    out.host = take(host, parts.dwHostNameLength);
    out.user = take(user, parts.dwUserNameLength);
    out.password = take(password, parts.dwPasswordLength);
    out.path = take(path, parts.dwUrlPathLength);
    out.extra = take(extra, parts.dwExtraInfoLength);
    out.port = parts.nPort;
    if (writtenPort != 0 && writtenPort != out.port) {
        return false;
    }
    out.isHttps = parts.nScheme == INTERNET_SCHEME_HTTPS;
    return !out.host.empty();
}

}  // namespace platform
}  // namespace ZelLib
