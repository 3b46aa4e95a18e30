# The allocation-failure program replaces the global operator new, which would serve
# every other test of a shared program too: it runs alone.
add_executable(test_allocfail ${CMAKE_CURRENT_LIST_DIR}/AllocationFailure.cpp)
target_link_libraries(test_allocfail PRIVATE orq_testcommon)
target_compile_options(test_allocfail PRIVATE ${ORQ_WARNINGS})
# Its first-call cases start this program again, as a fresh process.
target_compile_definitions(test_allocfail PRIVATE ORQ_ALLOCFAIL_PROGRAM="$<TARGET_FILE:test_allocfail>")
add_test(NAME allocfail COMMAND test_allocfail)
set_tests_properties(allocfail PROPERTIES TIMEOUT ${ORQ_TEST_TIMEOUT})
if(ORQ_SANITIZE STREQUAL "address")
  set_tests_properties(allocfail PROPERTIES ENVIRONMENT
    "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/AllocationFailure.supp")
endif()
