// What a run of orq holds of the module: the library, loaded on first need, the
// manager, made on first need, and the kept sign-in the member's commands start from.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include "Call.h"
#include "Cli.h"
#include "Failure.h"
#include "Held.h"
#include "HostPlatform.h"
#include "Interrupt.h"
#include "ModuleLog.h"
#include "ORQPort.h"
#include "Outcome.h"
#include "Output.h"
#include "Progress.h"

namespace orqhost {

using ORQM::IORQManager;

constexpr const char* kDefaultApp = "orq-demo";
constexpr const char* kTokenFile = "token";

inline std::string AppName(const Invocation& inv) {
    const char* fromEnv = std::getenv("ORQ_APP");
    return inv.Value("--app", fromEnv && *fromEnv ? fromEnv : kDefaultApp);
}

// The module, loaded on first need, and the manager, made on first need; released
// (the manager first, then the library) when the run ends.
class CHost {
public:
    explicit CHost(const Invocation& inv) : inv_(inv) {}
    ~CHost() {
        if (manager_) {
            // Release sends the events the worker still holds: it can block.
            CProgress progress("finishing");
            manager_->Release();
        }
        if (!library_) return;
        modulelog::Detach(*library_);
        outcome::Detach();
        // Ctrl-C may come while the library goes and after: it must find no export.
        StopCancelling();
        library_.reset();
    }

    CModuleLibrary& Library() {
        if (!library_) {
            const char* fromEnv = std::getenv("ORQ_LIB");
            std::string error;
            library_ = CModuleLibrary::Open(inv_.Value("--lib", fromEnv ? fromEnv : ""), error);
            if (!library_) Fail("cannot load the module: " + error);
            outcome::Attach(*library_);
            modulelog::Attach(*library_);
            WatchForInterrupt(reinterpret_cast<ORQCancelCallsFn>(library_->Find("ORQCancelCalls")));
            setCallTimeout_ = reinterpret_cast<ORQSetCallTimeoutFn>(library_->Find("ORQSetCallTimeout"));
        }
        return *library_;
    }

    template <typename Fn>
    Fn Export(const char* name) {
        void* p = Library().Find(name);
        if (!p) Fail(std::string("the module has no export ") + name);
        return reinterpret_cast<Fn>(p);
    }

    IORQManager& Manager() {
        if (!manager_) {
            auto init = Export<ORQInitFn>("ORQInit");
            const std::string app = AppName(inv_);
            CCall call("starting " + app);
            manager_ = init(app.c_str());
            if (!manager_) {
                call.Failed("the module could not start for application \"" + app + "\"",
                            "the service does not know the application \"" + app + "\" (--app or ORQ_APP names it)");
            }
        }
        return *manager_;
    }

    std::string DeviceKey() {
        void* p = Library().FindDeviceKey();
        if (!p) Fail("the module has no device-key export");
        const char* key = reinterpret_cast<ORQGetDeviceKeyFn>(p)();
        return key ? key : "";
    }

    // Commands that act for the member sign in from the kept token first; no request
    // is made, so the first call for the member tells whether the service takes it.
    void SignInFromStoredToken() {
        const std::string path = ConfigFolder() + "/" + kTokenFile;
        std::string text, warning, error;
        const bool read = ReadPrivateFile(path, text, warning, error);
        if (!warning.empty()) COutput::Note("orq: warning: " + warning);
        if (!error.empty()) Fail("the kept sign-in is not used: " + error, kExitNotSignedIn);
        if (!read || text.empty()) Fail(std::string("not signed in: ") + kSignInHint, kExitNotSignedIn);
        Held<ORQM::ILoginBusiness> login(Manager().CreateAutoLogin(text.c_str()));
        if (!login) Fail("the module gave no token login");
        if (login->Login(false) != 0) {
            Fail("the kept sign-in in " + path + " cannot be read; " + kSignInAgainHint, kExitNotSignedIn);
        }
    }

    // Holds the module's calls on this thread to `ms` from now on (0: its own bounds).
    void LimitCalls(int ms) {
        Library();
        if (setCallTimeout_) setCallTimeout_(ms);
    }

    void StoreLoginToken(const char* token) {
        std::string error;
        if (!token || !*token) Fail("the login gave no token text to keep");
        if (!WritePrivateFile(ConfigFolder(), kTokenFile, token, error)) Fail("signed in, but " + error);
    }

private:
    const Invocation& inv_;
    std::unique_ptr<CModuleLibrary> library_;
    IORQManager* manager_ = nullptr;  // released by its own Release in the destructor
    ORQSetCallTimeoutFn setCallTimeout_ = nullptr;  // null for a module without it
};

}  // namespace orqhost
