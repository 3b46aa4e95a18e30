// POSIX: proxy settings come from the environment, by the convention of the platform's
// programs; the caller reads it, so the system has nothing more to say.
#include "support/platform/Platform.h"

namespace ZelLib {
namespace platform {

bool ReadSystemProxySettings(SystemProxySettings& out) {
    out = SystemProxySettings();
    return false;
}

AutoProxyAnswer ResolveAutoProxy(const std::string&, const SystemProxySettings&, std::string& proxies,
                                 std::string& bypass) {
    proxies.clear();
    bypass.clear();
    return AutoProxyAnswer::kNoAnswer;
}

}  // namespace platform
}  // namespace ZelLib
