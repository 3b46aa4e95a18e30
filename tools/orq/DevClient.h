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
// The development service's CA file in its default state folder on this machine, or
// "" when it is not there.
std::string DefaultDevServiceCa();

// The service as messages name it: "host:port" of ORQ_SERVICE_URL, or of the module's
// built-in URL when the variable is not in orq's environment.
std::string ServiceShown();
// The module's built-in service URL (the build's ORQ_SERVICE_URL), which it uses when
// the variable is not in its environment.
std::string BuiltInServiceUrl();
bool ServiceUrlInEnvironment();
// What to change when a call failed, as far as orq can tell from the failure's cause
// and its own settings: the variable not exported (and the built-in URL used instead),
// a CA to trust (the development service's ca.pem for a service on this machine), a
// URL whose path the service does not know. "" when nothing is to be said.
std::string FixForUnreachable(const std::string& cause);
std::string FixForNotFound();
// Whether the service URL in use names this machine (localhost or a loopback address).
bool ServiceIsOnThisMachine();
// The fix for a refused connection to a service on this machine: it is not running.
std::string FixForRefusedHere();
// `ORQ_SERVICE_URL ("VALUE")` or the words for a variable not set, for a line that
// says what is wrong with it.
std::string ServiceUrlValueShown();
// orq's own look at why the service cannot be reached: a TCP connection and a TLS
// handshake verified as the module verifies it (the system's CAs and SSL_CERT_FILE,
// the host name), and no request, so a fault set for requests is not used up. ""
// when both succeed or when the URL in use cannot be read.
std::string ProbeService();
// The first half of that: only whether a TCP connection can be made. Cheap enough to
// ask while a call still waits, and the service sees no TLS handshake.
std::string ProbeConnection();

}  // namespace orqhost
