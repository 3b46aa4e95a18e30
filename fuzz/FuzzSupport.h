// What every fuzz target shares: the log goes nowhere (a log line per input would
// make the run about formatting), and a broken invariant ends the run with a report.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "support/Logger.h"
#include "support/SoftAssert.h"

namespace orqfuzz {

class QuietSink : public ZelLib::ILogSink {
public:
    void Write(const ZelLib::LogRecord&) override {}
};

inline void Quiet() {
    static QuietSink sink;
    ZelLib::SetLogSink(&sink);
}

// libFuzzer keeps the input that reaches abort() as a crash.
#define ORQ_FUZZ_CHECK(cond)                                                              \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "invariant broken: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)

}  // namespace orqfuzz
