// One HTTP(S) exchange per CHttp object.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "support/Logger.h"
#include "support/ScratchAllocator.h"
#include "support/SoftAssert.h"
#include "transport/AnswerBounds.h"
#include "transport/UrlParts.h"

namespace ORQM {

// Why an exchange brought no answer that can be used, for the request cycle to know
// whether another attempt could fare better.
enum class ExchangeFailure : uint8_t {
    kNone,               // an answer came, whatever its body
    kNoAnswer,           // none came: the network, the peer or a deadline; another may
    kUntrusted,          // none came: the peer's certificate (chain or host name) was
                         // refused, or no trusted roots could be had; tried again as
                         // kNoAnswer, but the host is told what to mend
    kAnswerPastABound,   // one came past a bound above: the same would come again
    kRequestUnsendable,  // the URL does not split or a header would break its line:
                         // every attempt fails so, before anything is sent
};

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
    // How the last exchange ended.
    ORQM::ExchangeFailure Failure() const { return failure_; }
    // Why the last exchange brought no body, for a caller that gives up: where it went
    // ("HOST:PORT[ through proxy HOST:PORT]", each host escaped and bounded as
    // ZelLib::LogSafe does, as in the line) and the cause its information line gave
    // (or that the answer was empty, with its HTTP status). Both empty after a body came.
    const std::string& FailurePlace() const { return failurePlace_; }
    const std::string& FailureCause() const { return failureCause_; }

private:
    ResponseBlock* Exchange(bool post, const char* url, const char* body, uint32_t bodyLength,
                            const HeaderMap* headers);
    ResponseBlock* MakeBlock(const char* data, size_t length);

    ZelLib::CZelGc scratch;
    bool bodyOverLimit_ = false;
    ORQM::ExchangeFailure failure_ = ORQM::ExchangeFailure::kNone;
    std::string failurePlace_;
    std::string failureCause_;
};
