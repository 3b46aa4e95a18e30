// What keeps the member's secrets out of the trace file and the log.
#pragma once

#include <string>

namespace ORQM {

// Replaces the value of every member named accessToken, refreshToken or verifyCode
// (any letter case, any depth, any kind of value), as ReadJson finds the members, by
// the redaction marker; the rest stays as it was. Text ReadJson does not take is
// redacted as far as it can be read.
std::string RedactSecrets(const std::string& text);
// The same for an answer whose "result" is itself a code (the SMS verification
// challenge, which the member's request then carries as verifyCode): members named
// result are redacted too.
std::string RedactSecretAnswer(const std::string& text);
extern const char kRedactionMarker[];

}  // namespace ORQM
