# What `cmake --install` puts in place for hosts: the module library, its public
# header, a pkg-config file and a CMake package (ORQPort::ORQPort); on Linux a
# copyright file and change log per package, the example host with its notes and the
# tools' manual pages (cmake/LinuxDocs.cmake); on Windows the notices of the module and
# of what it links in, the symbols, the Microsoft-style import library with its module
# definition, the example host and the notes for Windows hosts. Included by the
# top-level list once the ORQPort target exists; the tools join when they are built.
# Components (the packages of cmake/Package.cmake): runtime (the library and its
# notices), dev (all a host builds with), tools, and on Windows symbols (the PDB and
# the DWARF file).
include_guard(GLOBAL)
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS ORQPort EXPORT ORQPortTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
        PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# What the answers hold, named by the header: beside it, where a host developer looks.
install(FILES ${PROJECT_SOURCE_DIR}/include/ORQPortAnswers.md DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

set(_orq_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/ORQPort)
install(EXPORT ORQPortTargets NAMESPACE ORQPort:: DESTINATION ${_orq_cmake_dir} COMPONENT dev)
if(WIN32)
  # The package's imported target links through ORQPort.lib for Microsoft-ABI hosts.
  set(ORQ_CONFIG_MSVC_IMPLIB "\${PACKAGE_PREFIX_DIR}/${CMAKE_INSTALL_LIBDIR}/ORQPort.lib")
else()
  set(ORQ_CONFIG_MSVC_IMPLIB "")
endif()
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/ORQPortConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/ORQPortConfig.cmake INSTALL_DESTINATION ${_orq_cmake_dir})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/ORQPortConfigVersion.cmake VERSION ${PROJECT_VERSION}
                                 COMPATIBILITY SameMajorVersion)
if(WIN32)
  # The DLL is 32-bit only. The version check above already refuses a 64-bit project
  # ("version: 1.0.0 (32bit)" among the files considered); this says why and what to do.
  file(APPEND ${CMAKE_BINARY_DIR}/ORQPortConfigVersion.cmake [=[
if(PACKAGE_VERSION_UNSUITABLE AND CMAKE_SIZEOF_VOID_P AND NOT CMAKE_SIZEOF_VOID_P STREQUAL "4")
  message(WARNING "ORQPort is a 32-bit (x86) module and this project builds for "
                  "${CMAKE_SIZEOF_VOID_P}-byte pointers: a 64-bit host cannot load ORQPort.dll "
                  "(LoadLibrary fails with error 193). Configure the host for 32-bit x86 "
                  "(Visual Studio: -A Win32).")
endif()
]=])
endif()
install(FILES ${CMAKE_BINARY_DIR}/ORQPortConfig.cmake ${CMAKE_BINARY_DIR}/ORQPortConfigVersion.cmake
        DESTINATION ${_orq_cmake_dir} COMPONENT dev)

# The .pc file: installed into a system prefix (/usr, as the Debian packages are, or
# /usr/local) it names that prefix, so pkg-config gives clean paths and drops the
# default ones; anywhere else it finds its prefix from where it lies, so the installed
# tree (the tarball, the Windows zip) can move. The prefix is known only when the
# install runs (cmake --install --prefix, CPack), so the file is written then.
set(_orq_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH ORQ_PC_TO_PREFIX ${CMAKE_INSTALL_PREFIX}/${_orq_pc_dir} ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" ORQ_PC_TO_PREFIX "${ORQ_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/orqport.pc.in ${CMAKE_BINARY_DIR}/orqport.pc @ONLY)
install(CODE "set(ORQ_PC_FILE \"${CMAKE_BINARY_DIR}/orqport.pc\")
set(ORQ_PC_DIR \"${_orq_pc_dir}\")" COMPONENT dev)
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/InstallPkgConfig.cmake COMPONENT dev)

foreach(_tool orq orq-devservice)
  if(TARGET ${_tool})
    install(TARGETS ${_tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  endif()
endforeach()

if(WIN32)
  # The notices: the module's own and those of every library linked into it.
  include(${CMAKE_CURRENT_LIST_DIR}/Notices.cmake)
  install(FILES ${ORQ_NOTICE_FILES} DESTINATION licenses COMPONENT runtime)
  install(FILES ${PROJECT_SOURCE_DIR}/CHANGELOG.md DESTINATION . COMPONENT runtime)
else()
  # Each package's folder in share/doc (copyright, change log), the -dev package's
  # notes and example host, the tools' manual pages.
  include(${CMAKE_CURRENT_LIST_DIR}/LinuxDocs.cmake)
endif()

if(WIN32)
  # Beside the DLL once the symbols package is unpacked over the kit, where debuggers
  # look for them.
  install(FILES $<TARGET_FILE_DIR:ORQPort>/ORQPort.pdb $<TARGET_FILE_DIR:ORQPort>/ORQPort.debug
          DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT symbols)
  install(FILES ${ORQ_WIN32_KIT_LIB_FILES} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
  install(FILES ${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt ${PROJECT_SOURCE_DIR}/examples/host.cpp
          DESTINATION examples COMPONENT dev)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/README-Windows.md DESTINATION . COMPONENT dev)
  # The cross toolchain the README's mingw-w64 example names, for hosts built on Linux.
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/toolchain-i686-w64-mingw32.cmake DESTINATION cmake COMPONENT dev)
endif()

# Seen by tests/: the package test needs these rules.
set(ORQ_INSTALL_RULES ON)
