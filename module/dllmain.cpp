// The module's exports.
#include <memory>
#include <string>

#include "ORQPort.h"
#include "device/DeviceIdentity.h"
#include "module/AppManager.h"
#include "session/ServiceUrl.h"
#include "support/CallBounds.h"
#include "support/Logger.h"
#include "support/SoftAssert.h"
#include "support/Text.h"

using ORQM::CAppManager;
using ORQM::g_appManager;

namespace {

static_assert(ORQ_LOG_INFO == ZelLib::kLogInfo && ORQ_LOG_WARN == ZelLib::kLogWarn && ORQ_LOG_ERROR == ZelLib::kLogError,
              "the header's levels are the logger's");

}  // namespace

extern "C" {

ORQ_EXPORT const char* ORQ_CALL ORQGetVersion() {
    static const char kVersion[] = "ORQPort " __DATE__ " " __TIME__ " x86";
    return kVersion;
}

ORQ_EXPORT ORQM::IORQManager* ORQ_CALL ORQInit(const char* appName) {
    // Held here until start-up succeeds, so that every way out but success, an
    // exception included, destroys the manager and leaves g_appManager null.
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
            return nullptr;
        }
        manager.reset(new CAppManager(appName, serviceUrl));
        g_appManager = manager.get();
        if (manager->Startup()) {
            ZLOG_INFO("[INFO] ORQ %s startup", ORQGetVersion());
            return manager.release();
        }
        ZASSERT(0);
    } catch (...) {
        // Out of memory while building: no manager, nothing thrown to the host.
    }
    try {
        ZLOG_ERROR("[EROR] Failed to iniaitlize appManager");
    } catch (...) {
        // The logger does not throw; this guard keeps the promise should that change.
    }
    manager.reset();
    g_appManager = nullptr;
    return nullptr;
}

ORQ_EXPORT const char* ORQ_CALL ORQGetDeviceKey() {
    static const char kNoKey[] = "";
    try {
        return ORQM::DeviceKeyText();
    } catch (...) {
        return kNoKey;
    }
}

ORQ_EXPORT void ORQ_CALL ORQSetLogHandler(ORQLogHandler handler, void* context) {
    try {
        ZelLib::SetHostLogHandler(handler, context);
    } catch (...) {
        // Nothing crosses to the host; SetHostLogHandler reports what it could not do.
    }
}

ORQ_EXPORT void ORQ_CALL ORQCancelCalls() { ZelLib::CancelCalls(); }

ORQ_EXPORT void ORQ_CALL ORQSetCallTimeout(int milliseconds) {
    ZelLib::SetCallTimeoutMs(milliseconds > 0 ? static_cast<uint32_t>(milliseconds) : 0);
}

}
