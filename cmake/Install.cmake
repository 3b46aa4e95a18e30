# What `cmake --install` puts in place for hosts: the module library, its public
# header, a pkg-config file and a CMake package (ORQPort::ORQPort), the notices of the
# module and of what it links in; on Windows also the symbols, the Microsoft-style
# import library with its module definition, the example host and the notes for
# Windows hosts. Included by the top-level list once the ORQPort target exists; the
# tools join when they are built. Components (the packages of cmake/Package.cmake):
# runtime (the library and its notices), dev (all a host builds with), tools, and on
# Windows symbols (the PDB and the DWARF file).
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
install(FILES ${CMAKE_BINARY_DIR}/ORQPortConfig.cmake ${CMAKE_BINARY_DIR}/ORQPortConfigVersion.cmake
        DESTINATION ${_orq_cmake_dir} COMPONENT dev)

# The .pc file finds its prefix from where it lies, so the installed tree can move.
set(_orq_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH ORQ_PC_TO_PREFIX ${CMAKE_INSTALL_PREFIX}/${_orq_pc_dir} ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" ORQ_PC_TO_PREFIX "${ORQ_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/orqport.pc.in ${CMAKE_BINARY_DIR}/orqport.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/orqport.pc DESTINATION ${_orq_pc_dir} COMPONENT dev)

foreach(_tool orq orq-devservice)
  if(TARGET ${_tool})
    install(TARGETS ${_tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  endif()
endforeach()

# The notices: the module's own and those of every library linked into it.
include(${CMAKE_CURRENT_LIST_DIR}/Notices.cmake)
if(WIN32)
  set(_orq_notice_dir licenses)
  set(_orq_doc_dir .)
else()
  set(_orq_notice_dir ${CMAKE_INSTALL_DOCDIR}/licenses)
  set(_orq_doc_dir ${CMAKE_INSTALL_DOCDIR})
endif()
install(FILES ${ORQ_NOTICE_FILES} DESTINATION ${_orq_notice_dir} COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/CHANGELOG.md DESTINATION ${_orq_doc_dir} COMPONENT runtime)

if(WIN32)
  # Beside the DLL once the symbols package is unpacked over the kit, where debuggers
  # look for them.
  install(FILES $<TARGET_FILE_DIR:ORQPort>/ORQPort.pdb $<TARGET_FILE_DIR:ORQPort>/ORQPort.debug
          DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT symbols)
  install(FILES ${ORQ_WIN32_KIT_LIB_FILES} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
  install(FILES ${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt ${PROJECT_SOURCE_DIR}/examples/host.cpp
          DESTINATION examples COMPONENT dev)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/README-Windows.md DESTINATION . COMPONENT dev)
endif()

# Seen by tests/: the package test needs these rules.
set(ORQ_INSTALL_RULES ON)
