# The module seen from outside: the public header must compile alone under a host's
# strict C++11 settings, only the exports may leave the library, each under the
# version node of module/exports.map, its SONAME carries the major version, what the
# packages ship is linked with relro and bind-now, and a host built without our header or our objects must reach
# every slot of the root interface.

# Built with everything else, so a header that needs another include, a later standard
# or trips a warning breaks the build at once.
add_library(orq_header_alone OBJECT ${CMAKE_CURRENT_LIST_DIR}/HeaderAlone.cpp)
target_include_directories(orq_header_alone PRIVATE ${PROJECT_SOURCE_DIR}/include ${ORQ_GENERATED_INCLUDE_DIR})
set_target_properties(orq_header_alone PROPERTIES CXX_STANDARD 11 CXX_STANDARD_REQUIRED ON CXX_EXTENSIONS OFF)
target_compile_options(orq_header_alone PRIVATE -Wall -Wextra -pedantic -Werror)

if(NOT WIN32)
  set(_orq_map ${PROJECT_SOURCE_DIR}/module/exports.map)
  add_test(NAME abi_exports
           COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DLIB=$<TARGET_FILE:ORQPort> -DMAP=${_orq_map}
                   -P ${CMAKE_CURRENT_LIST_DIR}/CheckExports.cmake)
  add_test(NAME abi_symbol_versions
           COMMAND ${CMAKE_COMMAND} -DREADELF=${CMAKE_READELF} -DLIB=$<TARGET_FILE:ORQPort> -DMAP=${_orq_map}
                   -P ${CMAKE_CURRENT_LIST_DIR}/CheckSymbolVersions.cmake)
  # What the packages ship: the module and, where they are built, the tools.
  set(_orq_shipped ORQPort orq orq-devservice)
  foreach(_target IN LISTS _orq_shipped)
    if(TARGET ${_target})
      add_test(NAME abi_hardening_${_target}
               COMMAND ${CMAKE_COMMAND} -DREADELF=${CMAKE_READELF} -DFILE=$<TARGET_FILE:${_target}>
                       -P ${CMAKE_CURRENT_LIST_DIR}/CheckHardening.cmake)
    endif()
  endforeach()
  add_test(NAME abi_soname
           COMMAND ${CMAKE_COMMAND} -DREADELF=${CMAKE_READELF} -DLIB=$<TARGET_FILE:ORQPort>
                   -DSONAME=libORQPort.so.${PROJECT_VERSION_MAJOR} -P ${CMAKE_CURRENT_LIST_DIR}/CheckSoname.cmake)

  # The host keeps its own copy of the slot tables and loads the module at run time.
  add_executable(abi_host ${CMAKE_CURRENT_LIST_DIR}/AbiHost.cpp)
  set_target_properties(abi_host PROPERTIES CXX_STANDARD 11 CXX_STANDARD_REQUIRED ON CXX_EXTENSIONS OFF)
  target_compile_options(abi_host PRIVATE ${ORQ_WARNINGS})
  if(ORQ_SANITIZE STREQUAL "address")
    # The host declares the interfaces itself, as a real host does: to the type check
    # they are other types than the module's, which is the point of this test.
    target_compile_options(abi_host PRIVATE -fno-sanitize=vptr)
  endif()
  target_link_libraries(abi_host PRIVATE ${CMAKE_DL_LIBS})

  # The example host as a host developer builds it: the public header and the library.
  add_executable(abi_example ${PROJECT_SOURCE_DIR}/examples/host.cpp)
  set_target_properties(abi_example PROPERTIES CXX_STANDARD 11 CXX_STANDARD_REQUIRED ON CXX_EXTENSIONS OFF)
  target_compile_options(abi_example PRIVATE ${ORQ_WARNINGS})
  target_link_libraries(abi_example PRIVATE ORQPort)

  add_executable(test_abi ${CMAKE_CURRENT_LIST_DIR}/Abi_test.cpp)
  target_link_libraries(test_abi PRIVATE orq_testcommon)
  target_compile_options(test_abi PRIVATE ${ORQ_WARNINGS})
  target_compile_definitions(test_abi PRIVATE ORQ_ABI_HOST="$<TARGET_FILE:abi_host>"
                                              ORQ_ABI_MODULE="$<TARGET_FILE:ORQPort>"
                                              ORQ_EXAMPLE_HOST="$<TARGET_FILE:abi_example>")
  add_dependencies(test_abi abi_host abi_example ORQPort)
  orq_add_gtest_cases(test_abi abi)
endif()

# Hosts that end the ways real hosts do (a release from a global destructor, an exit
# from main while the module's threads are inside an exchange), each started many
# times by test_exit, on both platforms.
add_executable(exit_host ${CMAKE_CURRENT_LIST_DIR}/ExitHost.cpp ${PROJECT_SOURCE_DIR}/tests/common/Loopback.cpp)
target_include_directories(exit_host PRIVATE ${PROJECT_SOURCE_DIR}/include ${ORQ_GENERATED_INCLUDE_DIR} ${PROJECT_SOURCE_DIR}/tests)
target_compile_options(exit_host PRIVATE ${ORQ_WARNINGS})
if(WIN32)
  target_compile_definitions(exit_host PRIVATE WIN32_LEAN_AND_MEAN NOMINMAX)
  target_link_libraries(exit_host PRIVATE ws2_32)
else()
  find_package(Threads REQUIRED)
  target_link_libraries(exit_host PRIVATE ${CMAKE_DL_LIBS} Threads::Threads)
endif()
# The same host linked to the module, as a host that does not load it itself is.
add_executable(exit_host_linked ${CMAKE_CURRENT_LIST_DIR}/ExitHost.cpp ${PROJECT_SOURCE_DIR}/tests/common/Loopback.cpp)
target_include_directories(exit_host_linked PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_compile_options(exit_host_linked PRIVATE ${ORQ_WARNINGS})
target_compile_definitions(exit_host_linked PRIVATE ORQ_EXIT_HOST_LINKED)
target_link_libraries(exit_host_linked PRIVATE ORQPort)
if(WIN32)
  target_compile_definitions(exit_host_linked PRIVATE WIN32_LEAN_AND_MEAN NOMINMAX)
  target_link_libraries(exit_host_linked PRIVATE ws2_32)
  # The system finds a linked DLL beside the program.
  add_custom_command(TARGET exit_host_linked POST_BUILD
                     COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:ORQPort> $<TARGET_FILE_DIR:exit_host_linked>
                     VERBATIM)
else()
  target_link_libraries(exit_host_linked PRIVATE Threads::Threads)
endif()
add_executable(test_exit ${CMAKE_CURRENT_LIST_DIR}/Exit_test.cpp)
target_link_libraries(test_exit PRIVATE orq_testcommon)
target_compile_options(test_exit PRIVATE ${ORQ_WARNINGS})
target_compile_definitions(test_exit PRIVATE ORQ_EXIT_HOST="$<TARGET_FILE:exit_host>"
                                             ORQ_EXIT_HOST_LINKED="$<TARGET_FILE:exit_host_linked>"
                                             ORQ_EXIT_MODULE="$<TARGET_FILE:ORQPort>")
add_dependencies(test_exit exit_host exit_host_linked ORQPort)
add_test(NAME exit COMMAND test_exit)
set_tests_properties(exit PROPERTIES TIMEOUT ${ORQ_TEST_TIMEOUT})
