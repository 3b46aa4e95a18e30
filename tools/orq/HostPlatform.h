// What orq needs from the operating system, one file per platform: loading the
// module, the folder for orq's own files, private file writes and terminal tests.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace orqhost {

// The loaded module. Unloaded when destroyed, so every interface pointer taken from it
// must be released first.
class CModuleLibrary {
public:
    // `explicitPath` (from --lib or ORQ_LIB) when not empty, else the library next to
    // the executable, then in the installed library folder beside it, then wherever
    // the system's loader finds it. Null with `error` set when none loads.
    static std::unique_ptr<CModuleLibrary> Open(const std::string& explicitPath, std::string& error);
    ~CModuleLibrary();
    CModuleLibrary(const CModuleLibrary&) = delete;
    CModuleLibrary& operator=(const CModuleLibrary&) = delete;

    void* Find(const char* name) const;
    // The device-key export: a name on POSIX, ordinal 32 without a name on Windows.
    void* FindDeviceKey() const;
    const std::string& Path() const { return path_; }

private:
    CModuleLibrary(void* handle, std::string path) : handle_(handle), path_(std::move(path)) {}
    void* handle_;
    std::string path_;
};

// The folder of orq's own files: $XDG_CONFIG_HOME/orq or ~/.config/orq on POSIX,
// %APPDATA%\orq on Windows. Empty when no home folder is known.
std::string ConfigFolder();
// How ConfigFolder is chosen, for the help.
std::string ConfigFolderRule();
// Writes `text` to folder/name so that only the user can read it (folder made 0700,
// file 0600 on POSIX), replacing the file as a whole: written under a name of its
// own in the same folder, private from its first byte, then renamed over the old
// one, so runs at the same time never see a part of a file nor remove each other's.
bool WritePrivateFile(const std::string& folder, const std::string& name, const std::string& text,
                      std::string& error);
// Reads a file WritePrivateFile wrote, as ssh treats a key: one that others may read
// or write is set back to owner-only (0600 on POSIX) before it is read, with
// `warning` saying so; one that another user owns, or that is no plain file (a link,
// a folder, a FIFO...), is refused with `error` ("P is refused because it is a link;
// ..."), and never waited on. False with `error` empty when there is no such file. On
// Windows the file lives in the user's own profile, private by its folder's rights.
bool ReadPrivateFile(const std::string& path, std::string& text, std::string& warning, std::string& error);
// Why a file cannot be written at `path` ("no folder X", "X is a folder", ...), or ""
// when it can be; nothing is made.
std::string WritableFileProblem(const std::string& path);
// Makes an empty file only the user can read, under the system's folder for
// temporary files; its path, or "" with `error` set.
std::string MakePrivateTempFile(const std::string& prefix, std::string& error);
void RemoveFile(const std::string& path);
// Why no TCP connection to host:port can be made within `seconds` ("connection
// refused", "the name cannot be resolved", ...), or "" when one can.
std::string TcpConnectProblem(const std::string& host, int port, int seconds);
// Reads and writes on the socket give up after `seconds`.
void SetSocketTimeouts(int socket, int seconds);
bool IsTerminal(FILE* stream);
// How many columns the terminal of `stream` has: the terminal's own answer, else
// COLUMNS, else 80.
int TerminalColumns(FILE* stream);
// Calls `onInterrupt` on a thread of its own (never inside a signal handler) at the
// first Ctrl-C: SIGINT on POSIX, a console Ctrl-C or Ctrl-Break on Windows. A read
// of standard input blocked then fails instead of going on. A second Ctrl-C ends the
// process as it would without this.
void CatchInterrupt(void (*onInterrupt)());
// Whether the first Ctrl-C has come, from the moment it came (its `onInterrupt` may
// not have run yet).
bool InterruptArrived();
// The current user's trusted roots as the module reads them, which `orq dev trust` and
// `untrust` change: on Windows the user's ROOT store (Windows asks the user to confirm
// each change there). POSIX has no such store, the module trusting OpenSSL's default
// files instead: both answer kNoUserRoots.
enum class RootStoreChange { kChanged, kUnchanged, kNoUserRoots, kFailed };
bool HasUserRootStore();
// The roots the module trusts on this system beyond OpenSSL's default files (DER), for
// orq's own look at a failed handshake: the system's ROOT store on Windows, which
// shows the user's roots too; none on POSIX.
std::vector<std::string> SystemRootsDer();
// Adds the certificate (DER); kUnchanged when it is there already.
RootStoreChange AddUserRoot(const std::string& der, std::string& error);
// Removes every certificate whose subject is `subjectDer` (DER), `removed` of them.
RootStoreChange RemoveUserRoots(const std::string& subjectDer, int& removed, std::string& error);
void SetEnvIfUnset(const char* name, const char* value);
void SetEnv(const char* name, const char* value);

}  // namespace orqhost
