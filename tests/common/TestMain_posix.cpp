// Test main: every test runs in the environment of TestProcess_posix.cpp.
#include <gtest/gtest.h>

#include "common/Fixtures.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // ctest lists the cases once per build and then runs each in a process of its own;
    // the list needs none of the set-up.
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    if (!orqtest::SetUpTestProcess()) return 2;
    const int rc = RUN_ALL_TESTS();
    orqtest::CleanUpTestProcess();
    return rc;
}
