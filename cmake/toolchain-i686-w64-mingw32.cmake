# Cross toolchain for ORQPort.dll: 32-bit Windows, mingw-w64 GCC with the
# posix thread model (the win32 model in GCC 12 lacks std::mutex/std::thread).
#
#   DEPS=$(bash ci/win32-deps.sh | tail -1)
#   cmake -S . -B build-win32 \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686-w64-mingw32.cmake \
#         -DORQ_WIN32_DEPS="$DEPS"
#
# ORQ_WIN32_DEPS (cache PATH, or the environment variable of the same name) is
# the prefix produced by ci/win32-deps.sh.  It is one flat prefix holding:
#   ${ORQ_WIN32_DEPS}/include            openssl/, json/, gtest/, gmock/, httplib.h
#   ${ORQ_WIN32_DEPS}/lib/libssl.a       OpenSSL 3.0 (static, no config autoload)
#   ${ORQ_WIN32_DEPS}/lib/libcrypto.a
#   ${ORQ_WIN32_DEPS}/lib/libjsoncpp.a
#   ${ORQ_WIN32_DEPS}/lib/libgtest.a, libgtest_main.a, libgmock.a, libgmock_main.a
#   ${ORQ_WIN32_DEPS}/lib/cmake/...      jsoncpp and GTest package configs
#   ${ORQ_WIN32_DEPS}/lib/pkgconfig/...  openssl, jsoncpp, gtest, gmock
#
# With it set, a project CMakeLists can rely on:
#   find_package(OpenSSL REQUIRED)   -> OpenSSL::SSL, OpenSSL::Crypto (static;
#                                       ws2_32 and crypt32 come along)
#   find_package(jsoncpp CONFIG REQUIRED) -> target jsoncpp_static
#   find_package(GTest REQUIRED)     -> GTest::gtest, GTest::gtest_main,
#                                       GTest::gmock, GTest::gmock_main
#   ORQ_WIN32_DEPS_INCLUDE_DIR       ${ORQ_WIN32_DEPS}/include (for httplib.h)
#   ORQ_WIN32_DEPS_LIB_DIR           ${ORQ_WIN32_DEPS}/lib
#   ORQ_WIN32_SYSTEM_LIBS            Windows import libraries httplib+OpenSSL need
#   ORQ_WIN32_HTTPLIB_DEFINITIONS    compile definitions for httplib on mingw
#
# Test executables run through CMAKE_CROSSCOMPILING_EMULATOR (ci/wine-run.sh),
# so add_test()/ctest and gtest_discover_tests() work unchanged.
#
# A DLL loaded into a foreign host must not drag libstdc++-6.dll,
# libgcc_s_dw2-1.dll or libwinpthread-1.dll along: link with
#   -static -static-libgcc -static-libstdc++
# (ORQ_WIN32_STATIC_RUNTIME_FLAGS below), then check with
#   i686-w64-mingw32-objdump -p ORQPort.dll | grep 'DLL Name'

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(ORQ_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER   ${ORQ_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORQ_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER  ${ORQ_MINGW_TRIPLE}-windres)
# Every function keeps its EBP frame: a Windows debugger walks a 32-bit stack along
# the EBP chain unless the PDB gives it frame data, and GCC drops the frame pointer
# at -O1 and above. ci/win32-deps.sh builds the static libraries the same way. (Set,
# not appended: CMake reads this file once per language.)
set(CMAKE_C_FLAGS_INIT "-fno-omit-frame-pointer")
set(CMAKE_CXX_FLAGS_INIT "-fno-omit-frame-pointer")

# try_compile() projects re-read this file without the parent's cache.
if(NOT ORQ_WIN32_DEPS AND DEFINED ENV{ORQ_WIN32_DEPS})
  set(ORQ_WIN32_DEPS "$ENV{ORQ_WIN32_DEPS}")
endif()
set(ORQ_WIN32_DEPS "${ORQ_WIN32_DEPS}" CACHE PATH
    "Prefix with the i686 mingw dependencies built by ci/win32-deps.sh")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORQ_WIN32_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${ORQ_MINGW_TRIPLE})
if(ORQ_WIN32_DEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${ORQ_WIN32_DEPS}")
  list(APPEND CMAKE_PREFIX_PATH "${ORQ_WIN32_DEPS}")
  set(ORQ_WIN32_DEPS_INCLUDE_DIR "${ORQ_WIN32_DEPS}/include")
  set(ORQ_WIN32_DEPS_LIB_DIR "${ORQ_WIN32_DEPS}/lib")
  set(OPENSSL_ROOT_DIR "${ORQ_WIN32_DEPS}")
endif()
# Only static OpenSSL exists in the prefix; this also makes FindOpenSSL add
# ws2_32 and crypt32 to the imported targets.
set(OPENSSL_USE_STATIC_LIBS TRUE)

# Build tools come from the host, everything linked into the DLL from the
# target roots only, so a Linux libssl can never sneak in.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# In the sources, programs run under Wine; the Windows kit carries this file without
# the script, and a host project built with it runs its programs as it chooses.
get_filename_component(_orq_wine_run "${CMAKE_CURRENT_LIST_DIR}/../ci/wine-run.sh" ABSOLUTE)
if(EXISTS "${_orq_wine_run}")
  set(CMAKE_CROSSCOMPILING_EMULATOR "${_orq_wine_run}")
endif()

# httplib on mingw: it needs the Vista+ socket declarations (inet_pton,
# getaddrinfo, ...) that mingw hides behind _WIN32_WINNT, winsock from
# ws2_32, and with CPPHTTPLIB_OPENSSL_SUPPORT it reads the Windows
# certificate store through crypt32 (which static libcrypto needs as well).
# advapi32/user32/kernel32 come with GCC's default libraries.
set(ORQ_WIN32_HTTPLIB_DEFINITIONS _WIN32_WINNT=0x0A00 WINVER=0x0A00 CPPHTTPLIB_OPENSSL_SUPPORT)
set(ORQ_WIN32_SYSTEM_LIBS ws2_32 crypt32)
set(ORQ_WIN32_STATIC_RUNTIME_FLAGS -static -static-libgcc -static-libstdc++)
