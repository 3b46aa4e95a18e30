// The service base URL setting and the check it must pass before any request uses it.
#include "session/ServiceUrl.h"

#include <cstdlib>

#include "support/platform/Platform.h"

#ifndef ORQ_SERVICE_URL_DEFAULT
#define ORQ_SERVICE_URL_DEFAULT ""
#endif

namespace ORQM {

std::string ServiceBaseUrl() {
    const char* fromEnv = std::getenv("ORQ_SERVICE_URL");
    // A variable set to an empty text still wins over the built-in value.
    return fromEnv ? std::string(fromEnv) : std::string(ORQ_SERVICE_URL_DEFAULT);
}

std::string ServiceUrlProblem(const std::string& url) {
    if (url.empty()) {
        return "ORQ_SERVICE_URL is empty";
    }
    if (url.compare(0, 8, "https://") != 0) {
        return "ORQ_SERVICE_URL must start with https://";
    }
    // BuildUrl appends paths without adding a separator.
    if (url.back() != '/') {
        return "ORQ_SERVICE_URL must end with /";
    }
    ZelLib::platform::UrlComponents parts;
    if (!ZelLib::platform::SplitUrl(url, parts) || parts.host.empty() ||
        !parts.extra.empty()) {
        return "ORQ_SERVICE_URL is not an absolute URL";
    }
    return std::string();
}

}  // namespace ORQM
