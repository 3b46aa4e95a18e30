// The module's exports.
#include <memory>
#include <string>

#include "ORQPort.h"
#include "device/DeviceIdentity.h"
#include "module/AppManager.h"
#include "session/ServiceUrl.h"
#include "support/CallBounds.h"
#include "support/LastOutcome.h"
#include "support/Logger.h"
#include "support/SoftAssert.h"
#include "support/Text.h"

using ORQM::CAppManager;
using ORQM::g_appManager;

namespace {

static_assert(ORQ_LOG_INFO == ZelLib::kLogInfo && ORQ_LOG_WARN == ZelLib::kLogWarn && ORQ_LOG_ERROR == ZelLib::kLogError,
              "the header's levels are the logger's");
static_assert(ORQ_OUTCOME_OK == static_cast<int>(ZelLib::OutcomeKind::kOk) &&
                  ORQ_OUTCOME_NOT_SIGNED_IN == static_cast<int>(ZelLib::OutcomeKind::kNotSignedIn) &&
                  ORQ_OUTCOME_SERVICE_ERROR == static_cast<int>(ZelLib::OutcomeKind::kServiceError) &&
                  ORQ_OUTCOME_UNREACHABLE == static_cast<int>(ZelLib::OutcomeKind::kUnreachable) &&
                  ORQ_OUTCOME_UNTRUSTED == static_cast<int>(ZelLib::OutcomeKind::kUntrusted) &&
                  ORQ_OUTCOME_BAD_ANSWER == static_cast<int>(ZelLib::OutcomeKind::kBadAnswer) &&
                  ORQ_OUTCOME_CANCELLED == static_cast<int>(ZelLib::OutcomeKind::kCancelled) &&
                  ORQ_OUTCOME_TIMED_OUT == static_cast<int>(ZelLib::OutcomeKind::kTimedOut) &&
                  ORQ_OUTCOME_BAD_CALL == static_cast<int>(ZelLib::OutcomeKind::kBadCall),
              "the header's outcome kinds are the module's");

}  // namespace

extern "C" {

ORQ_EXPORT int ORQ_CALL ORQGetLastOutcome(char* text, int size) {
    // Reads the outcome without starting a call of its own: it may come from a log
    // handler in the middle of the call it asks about.
    return ZelLib::CopyLastOutcome(text, size);
}

ORQ_EXPORT const char* ORQ_CALL ORQGetVersion() {
    const ZelLib::HostCall call;
    static const char kVersion[] = "ORQPort " __DATE__ " " __TIME__ " x86";
    return kVersion;
}

ORQ_EXPORT ORQM::IORQManager* ORQ_CALL ORQInit(const char* appName) {
    // Held here until start-up succeeds, so that every way out but success, an
    // exception included, destroys the manager and leaves g_appManager null.
    const ZelLib::HostCall call;
    std::unique_ptr<CAppManager> manager;
    try {
        if (g_appManager) {
            if (!appName || ZelLib::SameNameIgnoringCase(g_appManager->appName, appName)) {
                return g_appManager;
            }
            delete g_appManager;  // pointers into the old manager end here
            g_appManager = nullptr;
        }
        // Read once: the manager uses this URL for its whole life.
        const std::string serviceUrl = ORQM::ServiceBaseUrl();
        const std::string problem = ORQM::ServiceUrlProblem(serviceUrl);
        if (!problem.empty()) {
            ZLOG_ERROR("[EROR] Invalid service URL setting: %s", problem.c_str());
            ZelLib::NoteOutcome(ZelLib::OutcomeKind::kBadCall, "Invalid service URL setting: %s", problem.c_str());
            return nullptr;
        }
        manager.reset(new CAppManager(appName, serviceUrl));
        g_appManager = manager.get();
        if (manager->Startup()) {
            ZLOG_INFO("[INFO] ORQ %s startup", ORQGetVersion());
            return manager.release();
        }
        // A start-up the host cut is no broken expectation.
        const ZelLib::OutcomeKind kind = ZelLib::LastOutcomeKind();
        if (kind != ZelLib::OutcomeKind::kCancelled && kind != ZelLib::OutcomeKind::kTimedOut) {
            ZASSERT(0);
        }
    } catch (...) {
        // Out of memory while building: no manager, nothing thrown to the host.
        ZelLib::NoteOutcome(ZelLib::OutcomeKind::kBadCall, "ORQInit failed: out of memory");
    }
    try {
        // A start-up the host cut short has its one information line already.
        const ZelLib::OutcomeKind kind = ZelLib::LastOutcomeKind();
        if (kind != ZelLib::OutcomeKind::kCancelled && kind != ZelLib::OutcomeKind::kTimedOut) {
            ZLOG_ERROR("[EROR] Failed to iniaitlize appManager");
        }
        if (kind == ZelLib::OutcomeKind::kOk) {
            // A step after the answer failed (the worker could not start, memory ran out).
            ZelLib::NoteOutcome(ZelLib::OutcomeKind::kBadCall, "Failed to iniaitlize appManager");
        }
    } catch (...) {
        // The logger does not throw; this guard keeps the promise should that change.
    }
    manager.reset();
    g_appManager = nullptr;
    return nullptr;
}

ORQ_EXPORT const char* ORQ_CALL ORQGetDeviceKey() {
    const ZelLib::HostCall call;
    static const char kNoKey[] = "";
    try {
        return ORQM::DeviceKeyText();
    } catch (...) {
        return kNoKey;
    }
}

ORQ_EXPORT void ORQ_CALL ORQSetLogHandler(ORQLogHandler handler, void* context) {
    const ZelLib::HostCall call;
    try {
        ZelLib::SetHostLogHandler(handler, context);
    } catch (...) {
        // Nothing crosses to the host; SetHostLogHandler reports what it could not do.
    }
}

ORQ_EXPORT void ORQ_CALL ORQCancelCalls() {
    const ZelLib::HostCall call;
    ZelLib::CancelCalls();
}

ORQ_EXPORT void ORQ_CALL ORQSetCallTimeout(int milliseconds) {
    const ZelLib::HostCall call;
    ZelLib::SetCallTimeoutMs(milliseconds > 0 ? static_cast<uint32_t>(milliseconds) : 0);
}

}
