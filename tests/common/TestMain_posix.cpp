// Test main: every test runs in the environment of TestProcess_posix.cpp.
#include <gtest/gtest.h>

#include "common/Fixtures.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (!orqtest::SetUpTestProcess()) return 2;
    const int rc = RUN_ALL_TESTS();
    orqtest::CleanUpTestProcess();
    return rc;
}
