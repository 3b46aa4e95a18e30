// Checks shared by the tests of the platforms' adapter sources.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "device/DeviceIdentity.h"

namespace ORQM {

// The same candidates in the same order: the order decides between equal buses.
inline void ExpectCandidates(const std::vector<AdapterCandidate>& expected,
                             const std::vector<AdapterCandidate>& actual) {
    ASSERT_EQ(expected.size(), actual.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].macText);
        EXPECT_EQ(expected[i].macText, actual[i].macText);
        EXPECT_EQ(expected[i].busClass, actual[i].busClass);
    }
}

}  // namespace ORQM
