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

# The Windows kit as a host team gets it: the zip made by the `package` target,
# unpacked, and everything built from its contents alone (tests/win32host/KitBuild.cmake):
# the Microsoft-ABI host with clang-cl and lld-link at the default /SAFESEH through
# ORQPort.lib and through the GNU import library, the same host finding the exports at
# run time, examples/ with the zip's toolchain file and CMAKE_PREFIX_PATH, and a project
# of Ninja Multi-Config with clang-cl through the CMake package in Debug and Release.
# Kit_test runs them against a loopback service. The zip is signed with a test CA's
# certificate. Built where the LLVM tools, openssl and osslsigncode are
# (ci/win32-test.sh installs them).
find_program(ORQ_CLANG_CL NAMES clang-cl clang-cl-14)
find_program(ORQ_LLD_LINK NAMES lld-link lld-link-14)
find_program(ORQ_READOBJ NAMES llvm-readobj llvm-readobj-14)
find_program(ORQ_PDBUTIL NAMES llvm-pdbutil llvm-pdbutil-14)
find_program(ORQ_LLVM_LIB NAMES llvm-lib llvm-lib-14)
find_program(ORQ_LLVM_RC NAMES llvm-rc llvm-rc-14)
find_program(ORQ_LLVM_MT NAMES llvm-mt llvm-mt-14)
find_program(ORQ_OPENSSL openssl)
find_program(ORQ_OSSLSIGNCODE osslsigncode)
find_program(ORQ_SYMBOLIZER NAMES llvm-symbolizer llvm-symbolizer-14)
find_program(ORQ_LLVM_NM NAMES llvm-nm llvm-nm-14)
find_program(ORQ_CXXFILT NAMES llvm-cxxfilt llvm-cxxfilt-14)
set(_kit_tools ORQ_CLANG_CL ORQ_LLD_LINK ORQ_READOBJ ORQ_PDBUTIL ORQ_LLVM_LIB ORQ_LLVM_RC ORQ_LLVM_MT ORQ_OPENSSL
               ORQ_OSSLSIGNCODE ORQ_SYMBOLIZER ORQ_LLVM_NM ORQ_CXXFILT)
foreach(_tool IN LISTS _kit_tools)
  if(NOT ${_tool})
    message(STATUS "kit tests: ${_tool} not found, not built")
    return()
  endif()
endforeach()
if(NOT ORQ_INSTALL_RULES)
  return()
endif()
# The host of the crash step: DWARF 4, which Wine's debugger reads, for its own frames.
add_executable(crashhost ${CMAKE_CURRENT_LIST_DIR}/CrashHost.cpp)
target_compile_options(crashhost PRIVATE ${ORQ_WARNINGS} -gdwarf-4)
target_link_options(crashhost PRIVATE -static)
add_dependencies(crashhost ORQPort)
set(ORQ_KIT_WORK ${CMAKE_BINARY_DIR}/kit-test)
set(_kit_script ${CMAKE_CURRENT_LIST_DIR}/KitBuild.cmake)
set(_kit_args -DWORK=${ORQ_KIT_WORK} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DVERSION=${PROJECT_VERSION}
              -DREADOBJ=${ORQ_READOBJ} -DPDBUTIL=${ORQ_PDBUTIL} -DOBJDUMP=${CMAKE_OBJDUMP}
              -DCLANG_CL=${ORQ_CLANG_CL} -DLLD_LINK=${ORQ_LLD_LINK} -DDLLTOOL=${ORQ_DLLTOOL}
              -DHOST_SOURCE=${CMAKE_CURRENT_LIST_DIR}/MsAbiHost.cpp -DGENERATOR=${CMAKE_GENERATOR}
              -DLLVM_LIB=${ORQ_LLVM_LIB} -DLLVM_RC=${ORQ_LLVM_RC} -DLLVM_MT=${ORQ_LLVM_MT}
              -DCONSUMER_SOURCE=${CMAKE_CURRENT_LIST_DIR}/consumer -DOPENSSL=${ORQ_OPENSSL}
              -DOSSLSIGNCODE=${ORQ_OSSLSIGNCODE} -DSIGN_SCRIPT=${PROJECT_SOURCE_DIR}/cmake/SignKit.cmake
              -DVERSION_MAJOR_MINOR=${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}
              -DSYMBOL_NAMES=${CMAKE_CURRENT_LIST_DIR}/SymbolNames.sh -DNM=${ORQ_LLVM_NM}
              -DSYMBOLIZER=${ORQ_SYMBOLIZER} -DCXXFILT=${ORQ_CXXFILT}
              -DCRASH_HOST=$<TARGET_FILE:crashhost> -DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR})
# <case>|<step of KitBuild.cmake>|<fixture it sets up> (both builds set up the one the
# host cases need)
foreach(_case "Unpack|unpack|orq_kit_zip" "Symbols|symbols|" "CrashStackNamed|crash|"
              "ImportTargetPerToolchain|import-target|"
              "Signature|signature|" "BuildMsAbiHosts|hosts|orq_kit_hosts"
              "BuildExample|example|orq_kit_hosts" "BuildMultiConfigConsumer|consumer|orq_kit_hosts")
  string(REPLACE "|" ";" _parts "${_case}")
  list(GET _parts 0 _name)
  list(GET _parts 1 _step)
  list(GET _parts 2 _fixture)
  add_test(NAME kit.Package.${_name} COMMAND ${CMAKE_COMMAND} -DSTEP=${_step} ${_kit_args} -P ${_kit_script})
  set_tests_properties(kit.Package.${_name} PROPERTIES LABELS kit TIMEOUT 600)
  if(_fixture)
    set_tests_properties(kit.Package.${_name} PROPERTIES FIXTURES_SETUP ${_fixture})
  endif()
  if(NOT _step STREQUAL "unpack")
    set_tests_properties(kit.Package.${_name} PROPERTIES FIXTURES_REQUIRED orq_kit_zip)
  endif()
endforeach()

add_executable(test_kit ${CMAKE_CURRENT_LIST_DIR}/Kit_test.cpp)
target_link_libraries(test_kit PRIVATE orq_testcommon)
target_compile_options(test_kit PRIVATE ${ORQ_WARNINGS})
target_compile_definitions(test_kit PRIVATE ORQ_KIT_BIN="${ORQ_KIT_WORK}/kit/bin"
                                             ORQ_KIT_CONSUMER="${ORQ_KIT_WORK}/consumer")
gtest_discover_tests(test_kit TEST_PREFIX "kit." DISCOVERY_MODE ${ORQ_TEST_DISCOVERY}
                     DISCOVERY_TIMEOUT ${ORQ_TEST_DISCOVERY_TIMEOUT}
                     PROPERTIES LABELS kit ${ORQ_TEST_CASE_PROPERTIES}
                                FIXTURES_REQUIRED orq_kit_hosts)
