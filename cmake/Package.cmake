# The packages, made by CPack from the install rules (cmake/Install.cmake):
#   cmake --build <build> --target package
# Windows: ORQPort-<version>-win32.zip, everything a host team needs at the top of the
#   archive (bin/, lib/, include/, cmake/, examples/, licenses/, README-Windows.md,
#   CHANGELOG.md), orq.exe in bin/ when the tools are built, signed when ORQ_SIGN_CERT
#   and ORQ_SIGN_KEY are given (cmake/SignKit.cmake); beside it
#   ORQPort-<version>-win32-symbols.zip, bin/ORQPort.pdb and bin/ORQPort.debug.
# Linux: ORQPort-<version>-linux-<arch>.tar.gz with every component, and one Debian
#   package per component: liborqport1 (the library), orqport-dev (header, pkg-config
#   file, CMake package, example host), orqport-tools (orq and orq-devservice with
#   their manual pages), installed under /usr; `lintian` passes them.
include_guard(GLOBAL)

set(CPACK_PACKAGE_NAME ORQPort)
set(CPACK_PACKAGE_VENDOR "${ORQ_VENDOR}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Client module of the member and shop service")
set(CPACK_PACKAGE_CONTACT "${ORQ_VENDOR}")
# The Linux packages carry stripped programs and libraries; the Windows DLL is
# stripped by its build, its symbols shipping beside it.
if(WIN32)
  set(CPACK_STRIP_FILES OFF)
else()
  set(CPACK_STRIP_FILES ON)
endif()
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME ORQPort-${PROJECT_VERSION}-win32)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  # Two archives: the kit (the module's components and orq.exe, the tools component:
  # the development service is not built for Windows) and beside it the symbols, laid
  # out to unpack over the kit.
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
  set(CPACK_COMPONENTS_ALL runtime dev tools symbols)
  set(CPACK_COMPONENT_RUNTIME_GROUP kit)
  set(CPACK_COMPONENT_DEV_GROUP kit)
  set(CPACK_COMPONENT_TOOLS_GROUP kit)
  set(CPACK_COMPONENT_SYMBOLS_GROUP symbols)
  set(CPACK_ARCHIVE_KIT_FILE_NAME ${CPACK_PACKAGE_FILE_NAME})
  set(CPACK_ARCHIVE_SYMBOLS_FILE_NAME ${CPACK_PACKAGE_FILE_NAME}-symbols)
  # Authenticode: cmake/SignKit.cmake signs the staged binaries; empty settings are
  # read from the environment when the package is made.
  set(ORQ_SIGN_CERT "" CACHE FILEPATH "Certificate (chain) to sign ORQPort.dll and orq.exe with")
  set(ORQ_SIGN_KEY "" CACHE FILEPATH "Private key of ORQ_SIGN_CERT")
  set(ORQ_SIGN_PASSWORD_FILE "" CACHE FILEPATH "File holding the password of ORQ_SIGN_KEY, if it has one")
  set(ORQ_SIGN_TIMESTAMP_URL "" CACHE STRING "RFC 3161 time-stamping service for the signatures")
  foreach(_orq_setting IN ITEMS ORQ_SIGN_CERT ORQ_SIGN_KEY ORQ_SIGN_PASSWORD_FILE ORQ_SIGN_TIMESTAMP_URL)
    set(CPACK_${_orq_setting} "${${_orq_setting}}")
  endforeach()
  set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/SignKit.cmake)
else()
  set(CPACK_GENERATOR TGZ DEB)
  string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" _orq_arch)
  set(CPACK_PACKAGE_FILE_NAME ORQPort-${PROJECT_VERSION}-linux-${_orq_arch})
  set(CPACK_COMPONENTS_ALL runtime dev tools)
  # The tarball holds all components; the Debian packages one each.
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ORQ_DEB_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # Control files at mode 0644, as dpkg-deb expects them.
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  # The runtime package is named for the SONAME (libORQPort.so.1: liborqport1) and
  # its shlibs file lets a package built against it depend on this version or later.
  # Only the runtime package holds a library with a SONAME, so only it gets one.
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${ORQ_DEB_RUNTIME_NAME})
  # ldconfig runs once, by dpkg's trigger, after all packages of a run are unpacked.
  # CPack would also write a postinst and a postrm that call ldconfig themselves unless
  # the control files name scripts of their own; the two names below are files that
  # never exist, so that CPack writes neither and adds nothing in their place.
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/triggers
      ${CMAKE_BINARY_DIR}/debian/no-maintainer-scripts/postinst ${CMAKE_BINARY_DIR}/debian/no-maintainer-scripts/postrm)
  set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${ORQ_DEB_DEV_NAME})
  set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${ORQ_DEB_RUNTIME_NAME} (= ${PROJECT_VERSION})")
  set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${ORQ_DEB_TOOLS_NAME})
  set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
  # orq loads the module by its SONAME at run time, so dpkg-shlibdeps cannot see it.
  set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${ORQ_DEB_RUNTIME_NAME} (= ${PROJECT_VERSION})")
  # First line: the synopsis; the rest: the extended description (cmake/CPackProject.cmake).
  set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/CPackProject.cmake)
  set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "client module of the member and shop service
ORQPort is the module a desktop host loads to reach the member and shop
service over HTTPS: sign-in by SMS code, WeChat scan or a kept token, the
product record, orders and their payment, coupons, the member profile,
usage events and file-hash keys.
This package holds the shared library libORQPort.so.1.")
  set(CPACK_COMPONENT_DEV_DESCRIPTION "client module of the member and shop service - development files
ORQPort is the module a desktop host loads to reach the member and shop
service over HTTPS.
This package holds what a host is built with: the public header ORQPort.h
and its answers document, the pkg-config file orqport, the CMake package
ORQPort (target ORQPort::ORQPort) and an example host.")
  set(CPACK_COMPONENT_TOOLS_DESCRIPTION "command-line host and development service of ORQPort
orq runs the module's operations from the command line, one per call, as any
host would: sign in, look up the product, place and pay orders, claim
coupons, send usage events. orq-devservice is a local stand-in for the
member and shop service, for trying hosts and orq on one machine.")
endif()
include(CPack)
