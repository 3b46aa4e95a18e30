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

// The service as messages name it: "host:port" of ORQ_SERVICE_URL, or "the built-in
// service" when it is unset.
std::string ServiceShown();
// orq's own look at why the service cannot be reached: a TCP connection and a TLS
// handshake verified as the module verifies it (the system's CAs and SSL_CERT_FILE,
// the host name), and no request, so a fault set for requests is not used up. ""
// when both succeed or when ORQ_SERVICE_URL is unset.
std::string ProbeService();
// The first half of that: only whether a TCP connection can be made. Cheap enough to
// ask while a call still waits, and the service sees no TLS handshake.
std::string ProbeConnection();

}  // namespace orqhost
