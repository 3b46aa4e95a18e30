# The packages, made by CPack from the install rules (cmake/Install.cmake):
#   cmake --build <build> --target package
# Windows: ORQPort-<version>-win32.zip, everything a host team needs at the top of the
#   archive (bin/, lib/, include/, examples/, licenses/, README-Windows.md, CHANGELOG.md),
#   and ORQPort-<version>-win32-symbols.zip, bin/ORQPort.pdb and bin/ORQPort.debug.
# Linux: ORQPort-<version>-linux-<arch>.tar.gz with every component, and one Debian
#   package per component: orqport1 (the library), orqport-dev (header, pkg-config
#   file, CMake package), orqport-tools (orq and orq-devservice), installed under /usr.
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
  # Two archives: the kit (the module's components; a Windows build of the tools stays
  # out) and beside it the symbols, laid out to unpack over the kit.
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
  set(CPACK_COMPONENTS_ALL runtime dev symbols)
  set(CPACK_COMPONENT_RUNTIME_GROUP kit)
  set(CPACK_COMPONENT_DEV_GROUP kit)
  set(CPACK_COMPONENT_SYMBOLS_GROUP symbols)
  set(CPACK_ARCHIVE_KIT_FILE_NAME ${CPACK_PACKAGE_FILE_NAME})
  set(CPACK_ARCHIVE_SYMBOLS_FILE_NAME ${CPACK_PACKAGE_FILE_NAME}-symbols)
else()
  set(CPACK_GENERATOR TGZ DEB)
  string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" _orq_arch)
  set(CPACK_PACKAGE_FILE_NAME ORQPort-${PROJECT_VERSION}-linux-${_orq_arch})
  set(CPACK_COMPONENTS_ALL runtime dev tools)
  # The tarball holds all components; the Debian packages one each.
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME orqport${PROJECT_VERSION_MAJOR})
  set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "Client module of the member and shop service: the library")
  # The ldconfig trigger of a shared library package.
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_DEV_PACKAGE_NAME orqport-dev)
  set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "orqport${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION})")
  set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME orqport-tools)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
  # orq loads the module by its development name (libORQPort.so), which orqport-dev holds.
  set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "orqport-dev (= ${PROJECT_VERSION})")
  set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "The ORQPort library")
  set(CPACK_COMPONENT_DEV_DESCRIPTION "Header, pkg-config file and CMake package for hosts of ORQPort")
  set(CPACK_COMPONENT_TOOLS_DESCRIPTION "The orq host and the development service")
endif()
include(CPack)
