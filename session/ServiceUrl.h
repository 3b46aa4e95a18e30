// The service base URL setting and the check it must pass before any request uses it.
#pragma once

#include <string>

namespace ORQM {

// The service base URL as the setting gives it now: ORQ_SERVICE_URL from the
// environment when set, else the value built in. The manager reads it once, when it
// starts, and its sessions use that copy.
std::string ServiceBaseUrl();
// Empty when `url` is usable as the service base URL (an absolute https URL ending
// with "/"), else the reason.
std::string ServiceUrlProblem(const std::string& url);

}  // namespace ORQM
