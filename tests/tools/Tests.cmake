# Tests of the tools: the development service over real TLS, orq as a person runs it
# against that service (command lines, faults met through the module), the member
# journey through the orq host, and a host built against the installed package.
if(TARGET orq_devservice_lib)
  set(_tools_tests ${CMAKE_CURRENT_LIST_DIR}/DevService_test.cpp ${CMAKE_CURRENT_LIST_DIR}/ToolsFixtures.cpp
                   ${CMAKE_CURRENT_LIST_DIR}/Subprocess.cpp)
  if(TARGET orq)
    list(APPEND _tools_tests ${CMAKE_CURRENT_LIST_DIR}/OrqCli_test.cpp ${CMAKE_CURRENT_LIST_DIR}/Faults_test.cpp)
  endif()
  add_executable(test_tools ${_tools_tests})
  target_link_libraries(test_tools PRIVATE orq_devservice_lib GTest::gtest GTest::gtest_main)
  target_compile_options(test_tools PRIVATE ${ORQ_WARNINGS})
  target_compile_definitions(test_tools PRIVATE ORQ_TOOLS_BIN="${CMAKE_BINARY_DIR}/bin")
  add_dependencies(test_tools orq-devservice)
  if(TARGET orq)
    add_dependencies(test_tools orq)
  endif()
  add_test(NAME tools COMMAND test_tools)
  set_tests_properties(tools PROPERTIES TIMEOUT ${ORQ_TEST_TIMEOUT})
endif()
if(TARGET orq AND TARGET orq-devservice)
  find_program(ORQ_BASH bash)
  find_program(ORQ_PYTHON3 python3)
  if(ORQ_BASH AND ORQ_PYTHON3)
    add_test(NAME journey COMMAND ${ORQ_BASH} ${PROJECT_SOURCE_DIR}/ci/journey.sh)
    set_tests_properties(journey PROPERTIES TIMEOUT 300 ENVIRONMENT "ORQ_JOURNEY_BUILD=${CMAKE_BINARY_DIR}")
  endif()
endif()

if(ORQ_INSTALL_RULES AND NOT WIN32)
  # Installs into a folder of the build tree and builds examples/ against it alone.
  add_test(NAME package
           COMMAND ${CMAKE_COMMAND} -DORQ_BUILD_DIR=${CMAKE_BINARY_DIR} -DORQ_EXAMPLES_DIR=${PROJECT_SOURCE_DIR}/examples
                   -DORQ_WORK_DIR=${CMAKE_BINARY_DIR}/package-test -DORQ_GENERATOR=${CMAKE_GENERATOR}
                   -P ${CMAKE_CURRENT_LIST_DIR}/PackageTest.cmake)
  set_tests_properties(package PROPERTIES TIMEOUT 300)
endif()
