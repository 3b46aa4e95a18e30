// One HTTP(S) exchange per CHttp object.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "support/Logger.h"
#include "support/ScratchAllocator.h"
#include "support/SoftAssert.h"
#include "transport/AnswerBounds.h"
#include "transport/ExchangeFailure.h"
#include "transport/UrlParts.h"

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
    // to this object. A header name or value holding CR, LF or NUL fails the exchange
    // (length 0) before anything is sent. An https exchange goes through the proxy the
    // user's settings name (transport/Proxy.h), in a CONNECT tunnel. A failed exchange
    // leaves one information line: "[INFO] Exchange with HOST:PORT[ through proxy
    // HOST:PORT] failed: CAUSE" (an IPv6 address in brackets), without the target,
    // headers, body or credentials; one the calling thread's request cycle cut
    // (support/CallBounds.h: the host's cancel or time limit, which end it within
    // 200 ms) leaves none, the cycle logs it.
    ResponseBlock* Get(const char* url, const HeaderMap* headers);
    // POSTs `bodyLength` bytes at `body` (none: an empty body) as application/json.
    ResponseBlock* Post(const char* url, const char* body, uint32_t bodyLength, const HeaderMap* headers);
    // True when the answer of the exchange was refused for its size (logged once);
    // its block then has length 0, though an answer came.
    bool BodyOverLimit() const { return bodyOverLimit_; }
    // How the last exchange ended, and why it brought no body.
    const ORQM::FailureReport& Failure() const { return failure_; }

private:
    ResponseBlock* Exchange(bool post, const char* url, const char* body, uint32_t bodyLength,
                            const HeaderMap* headers);
    ResponseBlock* MakeBlock(const char* data, size_t length);

    ZelLib::CZelGc scratch;
    bool bodyOverLimit_ = false;
    ORQM::FailureReport failure_;
};
