// One HTTP(S) exchange per CHttp object.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "support/ZelLog.h"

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

// The body of an answer: `length` bytes at `body`. No terminator is relied on. A
// length of 0 stands both for a failed exchange and for an empty body.
struct ResponseBlock {
    uint32_t length;
    char body[1];
};

using HeaderMap = std::map<std::string, std::string>;

class CHttp {
public:
    CHttp();
    virtual ~CHttp();
    CHttp(const CHttp&) = delete;
    CHttp& operator=(const CHttp&) = delete;

    // Null when the URL does not split or the block cannot be had. The block belongs
    // to this object.
    ResponseBlock* Get(const char* url, const HeaderMap* headers);
    // POSTs `bodyLength` bytes at `body` (none: an empty body) as application/json.
    ResponseBlock* Post(const char* url, const char* body, uint32_t bodyLength, const HeaderMap* headers);

private:
    ResponseBlock* Exchange(bool post, const char* url, const char* body, uint32_t bodyLength,
                            const HeaderMap* headers);
    ResponseBlock* MakeBlock(const char* data, size_t length);

    ZelLib::CZelGc scratch;
};
