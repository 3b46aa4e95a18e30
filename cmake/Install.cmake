# What `cmake --install` puts in place for hosts: the module library, its public
# header, a pkg-config file and a CMake package (ORQPort::ORQPort). Included by the
# top-level list once the ORQPort target exists; the tools join when they are built.
include_guard(GLOBAL)
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS ORQPort EXPORT ORQPortTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# What the answers hold, named by the header: beside it, where a host developer looks.
install(FILES ${PROJECT_SOURCE_DIR}/include/ORQPortAnswers.md DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(_orq_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/ORQPort)
install(EXPORT ORQPortTargets NAMESPACE ORQPort:: DESTINATION ${_orq_cmake_dir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/ORQPortConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/ORQPortConfig.cmake INSTALL_DESTINATION ${_orq_cmake_dir})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/ORQPortConfigVersion.cmake VERSION ${PROJECT_VERSION}
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/ORQPortConfig.cmake ${CMAKE_BINARY_DIR}/ORQPortConfigVersion.cmake
        DESTINATION ${_orq_cmake_dir})

# The .pc file finds its prefix from where it lies, so the installed tree can move.
set(_orq_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH ORQ_PC_TO_PREFIX ${CMAKE_INSTALL_PREFIX}/${_orq_pc_dir} ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" ORQ_PC_TO_PREFIX "${ORQ_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/orqport.pc.in ${CMAKE_BINARY_DIR}/orqport.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/orqport.pc DESTINATION ${_orq_pc_dir})

foreach(_tool orq orq-devservice)
  if(TARGET ${_tool})
    install(TARGETS ${_tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  endif()
endforeach()

# Seen by tests/: the package test needs these rules.
set(ORQ_INSTALL_RULES ON)
