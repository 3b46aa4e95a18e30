# Tests of the tools: the development service over real TLS, orq as a person runs it
# against that service (command lines, faults met through the module), the member
# journey through the orq host, and a host built against the installed package.
if(TARGET orq_devservice_lib)
  set(_tools_tests ${CMAKE_CURRENT_LIST_DIR}/DevService_test.cpp ${CMAKE_CURRENT_LIST_DIR}/ToolsFixtures.cpp
                   ${PROJECT_SOURCE_DIR}/tests/common/Subprocess_posix.cpp ${PROJECT_SOURCE_DIR}/tests/common/Loopback.cpp)
  if(TARGET orq)
    list(APPEND _tools_tests ${CMAKE_CURRENT_LIST_DIR}/OrqCli_test.cpp ${CMAKE_CURRENT_LIST_DIR}/Faults_test.cpp
                             ${CMAKE_CURRENT_LIST_DIR}/OrqInterrupt_test.cpp ${CMAKE_CURRENT_LIST_DIR}/OrqProgress_test.cpp)
  endif()
  add_executable(test_tools ${_tools_tests})
  target_link_libraries(test_tools PRIVATE orq_devservice_lib GTest::gtest GTest::gtest_main)
  # The version header alone, to hold orq's version to the build's.
  target_include_directories(test_tools PRIVATE ${PROJECT_SOURCE_DIR}/tests ${ORQ_GENERATED_INCLUDE_DIR})
  target_compile_options(test_tools PRIVATE ${ORQ_WARNINGS})
  target_compile_definitions(test_tools PRIVATE ORQ_TOOLS_BIN="${CMAKE_BINARY_DIR}/bin")
  add_dependencies(test_tools orq-devservice)
  if(TARGET orq)
    add_dependencies(test_tools orq)
  endif()
  orq_add_gtest_cases(test_tools tools)

  # Through the module's public interface in-process, against the development service:
  # the answers document, and the outcome a host reads back for each of the service's
  # faults.
  add_executable(test_inprocess ${CMAKE_CURRENT_LIST_DIR}/Answers_test.cpp ${CMAKE_CURRENT_LIST_DIR}/Outcomes_test.cpp
                                ${CMAKE_CURRENT_LIST_DIR}/ToolsFixtures.cpp
                                ${PROJECT_SOURCE_DIR}/tests/common/Subprocess_posix.cpp
                                ${PROJECT_SOURCE_DIR}/tests/common/Loopback.cpp)
  target_link_libraries(test_inprocess PRIVATE orqcore orq_devservice_lib GTest::gtest GTest::gtest_main)
  target_include_directories(test_inprocess PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(test_inprocess PRIVATE ${ORQ_WARNINGS})
  target_compile_definitions(test_inprocess PRIVATE ORQ_TOOLS_BIN="${CMAKE_BINARY_DIR}/bin"
                             ORQ_ANSWERS_DOCUMENT="${PROJECT_SOURCE_DIR}/include/ORQPortAnswers.md")
  orq_add_gtest_cases(test_inprocess tools)
endif()

# The journey is in the suite whenever the tools are built. What it needs and does not
# find fails it with a message that names the missing piece: ci/journey.sh checks its
# programs (python3 among them) when it runs, and a host left unbuilt fails it here.
if(ORQ_BUILD_TOOLS AND NOT WIN32)
  find_program(ORQ_BASH bash REQUIRED)
  if(TARGET orq AND TARGET orq-devservice)
    add_test(NAME journey COMMAND ${ORQ_BASH} ${PROJECT_SOURCE_DIR}/ci/journey.sh)
  else()
    message(WARNING "the orq host is not built (libqrencode or libpng missing; bash ci/setup.sh installs them): "
                    "the journey test will fail")
    add_test(NAME journey COMMAND ${ORQ_BASH} -c
             "echo 'journey: the orq host was not built (libqrencode or libpng missing; bash ci/setup.sh installs them)' >&2; exit 1")
  endif()
  set_tests_properties(journey PROPERTIES TIMEOUT 300 ENVIRONMENT "ORQ_JOURNEY_BUILD=${CMAKE_BINARY_DIR}")
endif()

if(ORQ_INSTALL_RULES AND NOT WIN32)
  # Installs into a folder of the build tree and builds examples/ against it alone.
  add_test(NAME package
           COMMAND ${CMAKE_COMMAND} -DORQ_BUILD_DIR=${CMAKE_BINARY_DIR} -DORQ_EXAMPLES_DIR=${PROJECT_SOURCE_DIR}/examples
                   -DORQ_WORK_DIR=${CMAKE_BINARY_DIR}/package-test -DORQ_GENERATOR=${CMAKE_GENERATOR}
                   -DORQ_VERSION=${PROJECT_VERSION} -DORQ_VERSION_HOST_DIR=${PROJECT_SOURCE_DIR}/tests/abi/package
                   -P ${CMAKE_CURRENT_LIST_DIR}/PackageTest.cmake)
  set_tests_properties(package PROPERTIES TIMEOUT 300)
endif()

# orq.exe under Wine against the development service built natively for the machine
# that cross-builds (ORQ_NATIVE_DEVSERVICE, which ci/win32-test.sh builds): the CA
# trusted and untrusted through the user's root store, a product read and a login.
if(WIN32 AND TARGET orq AND CMAKE_CROSSCOMPILING_EMULATOR)
  set(ORQ_NATIVE_DEVSERVICE "" CACHE FILEPATH "orq-devservice built for this machine, for orq.exe's tests under Wine")
  if(ORQ_NATIVE_DEVSERVICE)
    find_program(ORQ_BASH bash REQUIRED)
    add_test(NAME tools.OrqUnderWine
             COMMAND ${ORQ_BASH} ${CMAKE_CURRENT_LIST_DIR}/OrqUnderWine.sh ${ORQ_NATIVE_DEVSERVICE} $<TARGET_FILE:orq>
                     ${CMAKE_CROSSCOMPILING_EMULATOR})
    # It changes the prefix's user root store, as the test programs do.
    set_tests_properties(tools.OrqUnderWine PROPERTIES LABELS tools TIMEOUT 300 RESOURCE_LOCK orq_user_root_store)
  else()
    message(STATUS "orq under Wine: no ORQ_NATIVE_DEVSERVICE, not tested")
  endif()
endif()
