// The pieces of the URL an exchange goes to, as the platform splits it.
#include "transport/UrlParts.h"

#include "support/Logger.h"
#include "support/Text.h"
#include "support/platform/Platform.h"

namespace ORQM {

bool CrackUrl(const char* url, UrlParts& out) {
    ZelLib::platform::UrlComponents parts;
    if (url && *url && ZelLib::platform::SplitUrl(url, parts)) {
        out.host = parts.host;
        out.port = parts.port;
        out.path = parts.path + parts.extra;
        out.secure = parts.isHttps;
        return true;
    }
    ZLOG_ERROR("[EROR] CrackUrl failed [%s]", url ? ZelLib::LogSafe(url).c_str() : "none");
    return false;
}

}  // namespace ORQM
