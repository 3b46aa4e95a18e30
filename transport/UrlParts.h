// The pieces of the URL an exchange goes to.
#pragma once

#include <cstdint>
#include <string>

namespace ORQM {

struct UrlParts {
    std::string host;
    std::string path;  // path followed by the query part: the request target
    bool secure = false;
    uint16_t port = 0;
};

// Splits a full URL. Escapes are kept as written: callers encode what they insert.
bool CrackUrl(const char* url, UrlParts& out);

}  // namespace ORQM
