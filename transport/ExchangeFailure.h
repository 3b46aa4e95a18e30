// How an exchange ended, as the request cycle above it keeps it.
#pragma once

#include <cstdint>
#include <string>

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

// The end of one exchange, handed to the request cycle whole.
struct FailureReport {
    ExchangeFailure kind = ExchangeFailure::kNone;
    // Why the exchange brought no body, for a caller that gives up: where it went
    // ("HOST:PORT[ through proxy HOST:PORT]", each host escaped and bounded as
    // ZelLib::LogSafe does, as in the line) and the cause its information line gave
    // (or that the answer was empty, with its HTTP status). Both empty after a body came.
    std::string place;
    std::string cause;
};

}  // namespace ORQM
