# Third-party parts for the i686 Windows build, all static, from the prefix that
# ci/win32-deps.sh builds (see cmake/toolchain-i686-w64-mingw32.cmake). Defines the
# same interface targets as the POSIX branch of the top-level CMakeLists.txt, so the
# rest of the build does not care where they come from.
if(NOT ORQ_WIN32_DEPS OR NOT EXISTS "${ORQ_WIN32_DEPS}/include/httplib.h")
  message(FATAL_ERROR "ORQ_WIN32_DEPS must name the prefix printed by ci/win32-deps.sh "
                      "(got '${ORQ_WIN32_DEPS}')")
endif()

find_package(OpenSSL 3.0 REQUIRED)
find_package(jsoncpp CONFIG REQUIRED)
find_package(GTest REQUIRED)
find_package(Threads REQUIRED)

# Everything the module, httplib and static OpenSSL import from Windows. Only system
# DLLs may appear in the import table; the C and C++ runtimes are linked in below.
set(ORQ_WIN32_LIBS ws2_32 crypt32 setupapi iphlpapi advapi32 wininet winhttp)

add_library(orq_httplib INTERFACE)
target_include_directories(orq_httplib SYSTEM INTERFACE "${ORQ_WIN32_DEPS}/include")
target_link_libraries(orq_httplib INTERFACE OpenSSL::SSL OpenSSL::Crypto Threads::Threads ${ORQ_WIN32_LIBS})
# _WIN32_WINNT unlocks the socket declarations httplib needs (inet_pton,
# getaddrinfo); Windows 10 is the oldest system the module supports.
target_compile_definitions(orq_httplib INTERFACE _WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX
                                                 WIN32_LEAN_AND_MEAN CPPHTTPLIB_OPENSSL_SUPPORT)

add_library(orq_jsoncpp INTERFACE)
target_link_libraries(orq_jsoncpp INTERFACE jsoncpp_static)

# A DLL loaded into a foreign host must not bring libstdc++/libgcc/libwinpthread
# DLLs along; test programs link the same way so they run from any folder under Wine.
add_link_options(-static -static-libgcc -static-libstdc++)
