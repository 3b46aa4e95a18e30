// The endpoint tests' service: every GET and every POST under one pattern answered
// with success, so that each test reads only what went on the wire.
#pragma once

#include <string>

#include "common/LiveManager.h"

namespace orqtest {

class AnsweringServiceTest : public LiveManagerTest {
protected:
    AnsweringServiceTest(const char* pattern, const char* getResult, const char* postResult)
        : pattern_(pattern), getResult_(getResult), postResult_(postResult) {}

    void SetUp() override {
        AnswerEverything();
        LiveManagerTest::SetUp();
    }
    // Routed before the manager starts: the manager's own routes then take precedence.
    void AnswerEverything() {
        server.RouteEnvelope("GET", pattern_, 200, getResult_);
        server.RouteEnvelope("POST", pattern_, 200, postResult_);
    }

private:
    const std::string pattern_;
    const std::string getResult_;
    const std::string postResult_;
};

}  // namespace orqtest
