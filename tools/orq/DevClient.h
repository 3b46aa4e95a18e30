// Calls of orq's "dev" commands: the development service's own endpoints under /dev/,
// which no module calls, reached over HTTPS at ORQ_SERVICE_URL (trusting SSL_CERT_FILE
// when set).
#pragma once

#include <json/json.h>

#include <string>

namespace orqhost {

// The "result" of a successful envelope, or false with `error` set (transport
// failure, unreadable answer, or the service's code and message).
bool DevCall(const std::string& method, const std::string& pathAndQuery, const Json::Value* body, Json::Value& result,
             std::string& error);
std::string QueryEncode(const std::string& value);

}  // namespace orqhost
