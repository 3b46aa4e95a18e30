// What keeps the member's secrets out of the trace file and the log.
#pragma once

#include <string>

namespace ORQM {

// Replaces the value of every member named accessToken, refreshToken or verifyCode
// (any letter case, any depth, any kind of value), as ReadJson finds the members, by
// the redaction marker; the rest stays as it was. Text ReadJson does not take is
// redacted as far as it can be read.
std::string RedactSecrets(const std::string& text);
extern const char kRedactionMarker[];

}  // namespace ORQM
