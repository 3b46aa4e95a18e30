// What orq needs from Windows: loading the module, orq's folder, private file writes
// and terminal tests.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <wincrypt.h>
#include <io.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "HostPlatform.h"

namespace orqhost {

namespace {

constexpr const char* kLibraryName = "ORQPort.dll";

// The first call only measures and the second converts. The length is passed explicitly, so no
// terminating zero is counted in the result; empty text returns early because the API rejects a
// length of 0.
std::wstring Wide(const std::string& text) {
    if (text.empty()) return std::wstring();
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n);
    return out;
}

// The reverse of Wide, with the same two calls: a single wide "é" measures 2 and becomes two
// bytes.
std::string Narrow(const std::wstring& text) {
    if (text.empty()) return std::string();
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                      nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n, nullptr, nullptr);
    return out;
}

std::string ExecutableFolder() {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    // A result equal to the buffer size means the path was cut off, so the folder counts as
    // unknown and Open falls back to the bare name.
    if (n == 0 || n == MAX_PATH) return std::string();
    std::wstring text(path, n);
    const size_t slash = text.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::string() : Narrow(text.substr(0, slash));
}

// Must be called right after the call that failed, since another API call may replace the error
// code. The inserts are ignored because system messages can hold marks such as %1 and no arguments
// are given for them. The zeroed buffer yields "" when the code has no message.
std::string LastError() {
    char text[256] = {0};
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, GetLastError(), 0, text,
                   sizeof text, nullptr);
    return text;
}

}  // namespace

std::unique_ptr<CModuleLibrary> CModuleLibrary::Open(const std::string& explicitPath, std::string& error) {
    std::vector<std::string> candidates;
    if (!explicitPath.empty()) {
        candidates.push_back(explicitPath);
    } else {
        const std::string folder = ExecutableFolder();
        if (!folder.empty()) candidates.push_back(folder + "\\" + kLibraryName);
        // A bare name leaves the search to the system's loader, after the executable's own folder
        // has been tried.
        candidates.push_back(kLibraryName);
    }
    for (const std::string& path : candidates) {
        if (HMODULE h = LoadLibraryW(Wide(path).c_str())) {
            return std::unique_ptr<CModuleLibrary>(new CModuleLibrary(reinterpret_cast<void*>(h), path));
        }
        // Each failure replaces the one before, so a null result comes with the last candidate's
        // reason. The text can also remain after a later candidate loads, so success is told by
        // the pointer.
        error = "cannot load " + path + ": " + LastError();
    }
    return nullptr;
}

CModuleLibrary::~CModuleLibrary() { FreeLibrary(reinterpret_cast<HMODULE>(handle_)); }

void* CModuleLibrary::Find(const char* name) const {
    return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(handle_), name));
}

void* CModuleLibrary::FindDeviceKey() const {
    // The ordinal travels in the pointer argument in place of a name, so it must stay equal to the
    // number the module's export has.
    return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(handle_), MAKEINTRESOURCEA(32)));
}

std::string ConfigFolder() {
    const wchar_t* appData = _wgetenv(L"APPDATA");
    return appData && *appData ? Narrow(appData) + "\\orq" : std::string();
}

std::string ConfigFolderRule() { return "%APPDATA%\\orq"; }

bool WritePrivateFile(const std::string& folder, const std::string& name, const std::string& text,
                      std::string& error) {
    if (folder.empty()) {
        error = "no APPDATA folder for orq's files";
        return false;
    }
    // The user's profile folder already admits only the user.
    CreateDirectoryW(Wide(folder).c_str(), nullptr);
    const std::wstring target = Wide(folder + "\\" + name);
    // A name of this run's own: runs at the same time never remove each other's file.
    static std::atomic<unsigned> counter{0};
    // The process id keeps runs apart and the counter keeps writes within one run apart: for the
    // name "state" in process 4120, the first is state.4120.0.tmp and the next state.4120.1.tmp.
    const std::wstring temp = target + L"." + std::to_wstring(GetCurrentProcessId()) + L"." +
                              std::to_wstring(counter++) + L".tmp";
    // CREATE_NEW fails if the name exists instead of opening someone else's file, and the share
    // mode of 0 keeps others out while it is written. A folder that could not be made shows up
    // here as well, since the result of making it is not looked at.
    HANDLE f = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
        error = "cannot write in " + folder + ": " + LastError();
        return false;
    }
    DWORD written = 0;
    // Flushed before the move, so the target's name is not given to data still waiting in the
    // cache.
    const BOOL ok = WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                    FlushFileBuffers(f);
    // Closed before the move, because the handle shares nothing and would block the rename.
    CloseHandle(f);
    bool moved = false;
    // Another run replacing the file at the same moment can hold it for an instant.
    for (int attempt = 0; ok && written == text.size() && !moved && attempt < 20; ++attempt) {
        // Up to 20 tries with 10 ms after each refusal, so about 200 ms in all before giving up.
        // After a failed or short write the loop does not run, and the old target stays as it was.
        moved = MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
        if (!moved) Sleep(10);
    }
    if (!moved) {
        error = "cannot write " + folder + "\\" + name + ": " + LastError();
        DeleteFileW(temp.c_str());
        return false;
    }
    return true;
}

bool ReadPrivateFile(const std::string& path, std::string& text, std::string& warning, std::string& error) {
    text.clear();
    warning.clear();
    error.clear();
    // The rights of the user's profile folder keep the file the user's own; a mode
    // bit of the C runtime would say nothing about them.
    HANDLE f = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) error = "cannot read " + path + ": " + LastError();
        return false;
    }
    char buffer[4096];
    DWORD got = 0;
    bool ok = true;
    while ((ok = ReadFile(f, buffer, sizeof buffer, &got, nullptr) != 0) && got > 0) text.append(buffer, got);
    if (!ok) error = "cannot read " + path + ": " + LastError();
    CloseHandle(f);
    return ok;
}

std::string WritableFileProblem(const std::string& path) {
    const size_t slash = path.find_last_of("\\/");
    // C:\logs\a.txt gives C:\logs, a bare a.txt gives ".", and \a.txt keeps its one slash. Both
    // kinds of slash are accepted.
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    const DWORD self = GetFileAttributesW(Wide(path).c_str());
    if (self != INVALID_FILE_ATTRIBUTES && (self & FILE_ATTRIBUTE_DIRECTORY)) return path + " is a folder";
    const DWORD attributes = GetFileAttributesW(Wide(folder).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return "no folder " + folder;
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return folder + " is not a folder";
    return "";
}

std::string MakePrivateTempFile(const std::string& prefix, std::string& error) {
    wchar_t folder[MAX_PATH + 1];
    wchar_t path[MAX_PATH + 1];
    // The 0 asks the system to pick an unused name and create the file at once, so the name is
    // taken on return and the caller must remove it. Only three characters of a prefix are used,
    // so "orq-log" counts as "orq".
    if (!GetTempPathW(MAX_PATH, folder) || !GetTempFileNameW(folder, Wide(prefix.substr(0, 3)).c_str(), 0, path)) {
        error = LastError();
        return "";
    }
    return Narrow(path);
}

void RemoveFile(const std::string& path) { DeleteFileW(Wide(path).c_str()); }

std::string TcpConnectProblem(const std::string& host, int port, int seconds) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) {
        return "the name " + host + " cannot be resolved";
    }
    std::string problem = "no connection within " + std::to_string(seconds) + " s";
    for (addrinfo* a = found; a; a = a->ai_next) {
        SOCKET s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (s == INVALID_SOCKET) continue;
        // Without this, connect would block for the system's own time limit and the one given here
        // would have no effect.
        u_long nonBlocking = 1;
        ioctlsocket(s, FIONBIO, &nonBlocking);
        int error = 0;
        if (connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) {
            error = WSAGetLastError();
            if (error == WSAEWOULDBLOCK) {
                fd_set writable, failed;
                FD_ZERO(&writable);
                FD_ZERO(&failed);
                FD_SET(s, &writable);
                // Winsock reports a failed connect in the third set, not among the writable
                // sockets. Without it a refused connection would look like a timeout.
                FD_SET(s, &failed);
                timeval limit{seconds, 0};
                error = WSAETIMEDOUT;
                // Winsock ignores the first argument. The result is 1 when the socket is in one of
                // the sets, and SO_ERROR then tells success (0) from the reason of the failure; on
                // a timeout the preset code stands.
                if (select(0, nullptr, &writable, &failed, &limit) == 1) {
                    int length = sizeof error;
                    error = 0;
                    getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length);
                }
            }
        }
        closesocket(s);
        if (error == 0) {
            problem.clear();
            break;
        }
        problem = error == WSAECONNREFUSED ? "connection refused"
                  : error == WSAETIMEDOUT  ? "no connection within " + std::to_string(seconds) + " s"
                                           : "cannot connect (Winsock error " + std::to_string(error) + ")";
    }
    freeaddrinfo(found);
    return problem;
}

void SetSocketTimeouts(int socket, int seconds) {
    // Windows takes these limits as a count of milliseconds, not as a timeval: 15 seconds become
    // 15000. Zero means no limit.
    const DWORD limit = static_cast<DWORD>(seconds) * 1000;
    setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
    setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
}

bool IsTerminal(FILE* stream) { return _isatty(_fileno(stream)) != 0; }

int TerminalColumns(FILE* stream) {
    CONSOLE_SCREEN_BUFFER_INFO info;
    const HANDLE console = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    if (console != INVALID_HANDLE_VALUE && GetConsoleScreenBufferInfo(console, &info)) {
        const int width = info.srWindow.Right - info.srWindow.Left + 1;
        if (width > 0) return width;
    }
    const char* columns = std::getenv("COLUMNS");
    const long n = columns ? std::strtol(columns, nullptr, 10) : 0;
    return n > 0 && n <= 10000 ? static_cast<int>(n) : 80;
}

namespace {

// The user's own roots, never the machine's, which would need an administrator and
// change what every account trusts. The module reads them through the system's
// "ROOT" store, which shows them.
HCERTSTORE OpenUserRoots(std::string& error) {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
    if (!store) error = "cannot open the current user's root store (error " + std::to_string(GetLastError()) + ")";
    return store;
}

// A change reaches the registry, where other processes (the module's among them)
// see it, when the store is committed or closed; Wine waits until then.
void CommitAndClose(HCERTSTORE store) {
    CertControlStore(store, 0, CERT_STORE_CTRL_COMMIT, nullptr);
    CertCloseStore(store, 0);
}

std::string StoreError(const char* what, DWORD code) {
    if (code == ERROR_CANCELLED) return std::string(what) + ": the confirmation was declined";
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08lx", static_cast<unsigned long>(code));
    return std::string(what) + " (error 0x" + hex + ")";
}

}  // namespace

std::vector<std::string> SystemRootsDer() {
    std::vector<std::string> roots;
    HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
    if (!store) return roots;
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
        roots.emplace_back(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded);
    }
    CertCloseStore(store, 0);
    return roots;
}

bool HasUserRootStore() { return true; }

RootStoreChange AddUserRoot(const std::string& der, std::string& error) {
    HCERTSTORE store = OpenUserRoots(error);
    if (!store) return RootStoreChange::kFailed;
    const BOOL added = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING,
                                                        reinterpret_cast<const BYTE*>(der.data()),
                                                        static_cast<DWORD>(der.size()), CERT_STORE_ADD_NEW, nullptr);
    const DWORD code = added ? 0 : GetLastError();
    CommitAndClose(store);
    if (added) return RootStoreChange::kChanged;
    if (code == static_cast<DWORD>(CRYPT_E_EXISTS)) return RootStoreChange::kUnchanged;
    error = StoreError("the CA was not added to the current user's root store", code);
    return RootStoreChange::kFailed;
}

RootStoreChange RemoveUserRoots(const std::string& subjectDer, int& removed, std::string& error) {
    removed = 0;
    HCERTSTORE store = OpenUserRoots(error);
    if (!store) return RootStoreChange::kFailed;
    CERT_NAME_BLOB subject;
    subject.cbData = static_cast<DWORD>(subjectDer.size());
    subject.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(subjectDer.data()));
    PCCERT_CONTEXT cert = nullptr;
    DWORD code = 0;
    // Each deletion frees the context it is given, so the search starts over.
    while ((cert = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_NAME, &subject,
                                              nullptr)) != nullptr) {
        if (!CertDeleteCertificateFromStore(cert)) {
            code = GetLastError();
            break;
        }
        ++removed;
    }
    CommitAndClose(store);
    if (code != 0) {
        error = StoreError("the CA was not removed from the current user's root store", code);
        return RootStoreChange::kFailed;
    }
    return removed ? RootStoreChange::kChanged : RootStoreChange::kUnchanged;
}

void SetEnvIfUnset(const char* name, const char* value) {
    // A variable that is already set is left alone, so the user's choice wins over orq's default.
    if (!std::getenv(name)) _putenv_s(name, value);
}

// An empty value removes the variable on Windows, where the POSIX version would set it to empty
// text.
void SetEnv(const char* name, const char* value) { _putenv_s(name, value); }

namespace {

void (*g_onInterrupt)() = nullptr;
volatile LONG g_interrupts = 0;

// The system runs this on a thread of its own.
BOOL WINAPI NoteInterrupt(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    if (InterlockedIncrement(&g_interrupts) > 1) return FALSE;  // the second ends orq
    g_onInterrupt();
    return TRUE;
}

}  // namespace

void CatchInterrupt(void (*onInterrupt)()) {
    g_onInterrupt = onInterrupt;
    SetConsoleCtrlHandler(&NoteInterrupt, TRUE);
}

bool InterruptArrived() { return g_interrupts > 0; }

}  // namespace orqhost
