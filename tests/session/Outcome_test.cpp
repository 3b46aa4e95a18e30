// The integers the host is given for each way a login's cycle can end, and which
// ends each requirement takes as success. A site that took code 0 where it wants 200,
// or a host integer that moved, shows up here as one row.
#include <gtest/gtest.h>

#include "session/Outcome.h"

namespace {

using ORQM::CallOutcome;
using ORQM::Require;

TEST(Outcome, HostIntegersAndRequirements) {
    struct Case {
        const char* name;
        CallOutcome outcome;
        int32_t host;     // what ILoginBusiness::Login returns for it
        bool code200;     // Succeeded with Require::kCode200
        bool code200Or0;  // Succeeded with Require::kCode200Or0
    } cases[] = {
        {"signed in / code 200", CallOutcome::Done(), 0, true, true},
        {"not yet", CallOutcome::NotYet(), 1, false, false},
        {"unreadable", CallOutcome::Unreadable(), -1, false, false},
        {"unreachable", CallOutcome::Unreachable(), -2, false, false},
        {"service code 0", CallOutcome::ServiceCode(0), 0, false, true},
        {"service code 500", CallOutcome::ServiceCode(500), 500, false, false},
        {"service code 1 reads as not yet", CallOutcome::ServiceCode(1), 1, false, false},
        {"service code -1 reads as unreadable", CallOutcome::ServiceCode(-1), -1, false, false},
        {"service code -2 reads as unreachable", CallOutcome::ServiceCode(-2), -2, false, false},
        {"service code 201", CallOutcome::ServiceCode(201), 201, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.host, ORQM::HostResult(c.outcome)) << c.name;
        EXPECT_EQ(c.code200, ORQM::Succeeded(c.outcome, Require::kCode200)) << c.name;
        EXPECT_EQ(c.code200Or0, ORQM::Succeeded(c.outcome, Require::kCode200Or0)) << c.name;
    }
}

}  // namespace
