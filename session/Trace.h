// The trace file: a record of every request sent and every answer read, secrets
// redacted. Records are appended only while the file exists; it is never created.
#pragma once

#include <string>

namespace ORQM {

// `tokenField` is what the record says of the access token (never the token itself);
// `body` is null for a request without one.
void AppendRequestTrace(const std::string& url, const char* tokenField, bool post, const std::string* body);
// The answer's text as it came, before it is read; `resultIsSecret` for an answer
// whose "result" is a code (RedactSecretAnswer).
void AppendResponseTrace(const std::string& text, bool resultIsSecret = false);

}  // namespace ORQM
