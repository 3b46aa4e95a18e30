# Windows only: a plain console host that loads ORQPort.dll the way the real host
# does (LoadLibrary, exports by name and by ordinal), run under Wine through the
# cross-compiling emulator.
if(NOT WIN32)
  return()
endif()

add_executable(win32host ${CMAKE_CURRENT_LIST_DIR}/HostMain.cpp)
target_compile_options(win32host PRIVATE ${ORQ_WARNINGS})
target_compile_definitions(win32host PRIVATE WIN32_LEAN_AND_MEAN)
# The version macros only, to hold the DLL's version resource to them.
target_include_directories(win32host PRIVATE ${ORQ_GENERATED_INCLUDE_DIR})
target_link_libraries(win32host PRIVATE version ws2_32)
# The host links nothing of the module: it must find everything through the DLL.
add_dependencies(win32host ORQPort)
add_test(NAME win32host COMMAND win32host $<TARGET_FILE:ORQPort>)
set_tests_properties(win32host PROPERTIES TIMEOUT 120)

# The host takes the lock the test cases take (tests/CMakeLists.txt), so it never
# runs beside one while a test CA sits in the prefix's shared user root store.
get_property(_orq_tests DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} PROPERTY TESTS)
if(_orq_tests)
  set_tests_properties(${_orq_tests} PROPERTIES RESOURCE_LOCK orq_user_root_store)
endif()
