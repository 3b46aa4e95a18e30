// The pieces of a proxy setting's entries: lists, host names and addresses, ports.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ORQM {
namespace proxyentries {

// ASCII letters in lower case; other bytes as they are.
std::string Lower(std::string text);

// Without the white space around it.
std::string Trim(const std::string& text);

// The pieces between any of `separators`, trimmed; empty ones dropped.
std::vector<std::string> Split(const std::string& text, const char* separators);

bool EndsWith(const std::string& text, const std::string& end);
// Names compare without letter case, without the brackets of an address literal and
// without the trailing dot of a fully qualified name.
std::string CanonicalHost(const std::string& host);

// The 4 or 16 bytes of an address literal, by OpenSSL's own parser; empty for a name.
std::string AddressBytes(const std::string& host);

// "localhost", names under ".localhost", 127.0.0.0/8, ::1 and ::ffff:127.0.0.0/104;
// `name` canonical.
bool IsLoopback(const std::string& name);

// 1 to 65535 in at most five decimal digits.
bool ParsePort(const std::string& digits, uint16_t& port);

// Takes a ":port" off the end of `entry` (0 when none is written); false when what
// follows the colon is no port. An IPv6 address without brackets keeps its colons.
bool TakePort(std::string& entry, uint16_t& port);

}  // namespace proxyentries
}  // namespace ORQM
