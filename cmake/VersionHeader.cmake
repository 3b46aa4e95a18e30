# Writes ORQPortVersion.h (the version macros of the public header) to
# ORQ_VERSION_HEADER from the version of the top-level project() call, the one place
# the version is written. Included by the top-level list after project(); builds that
# do not run CMake's configure step (the fuzz script) run it as a script:
#   cmake -DORQ_VERSION_HEADER=<file> -P cmake/VersionHeader.cmake
if(NOT ORQ_VERSION_HEADER)
  message(FATAL_ERROR "ORQ_VERSION_HEADER not set")
endif()
if(CMAKE_SCRIPT_MODE_FILE)
  file(READ ${CMAKE_CURRENT_LIST_DIR}/../CMakeLists.txt _orq_top)
  if(NOT _orq_top MATCHES "project\\(ORQPort VERSION ([0-9]+)\\.([0-9]+)\\.([0-9]+)")
    message(FATAL_ERROR "no project(ORQPort VERSION x.y.z) in the top-level CMakeLists.txt")
  endif()
  set(PROJECT_VERSION_MAJOR ${CMAKE_MATCH_1})
  set(PROJECT_VERSION_MINOR ${CMAKE_MATCH_2})
  set(PROJECT_VERSION_PATCH ${CMAKE_MATCH_3})
endif()
# The combined number gives minor and patch three decimal digits each; all three
# parts must be written.
foreach(_orq_part PROJECT_VERSION_MINOR PROJECT_VERSION_PATCH)
  if(NOT "${${_orq_part}}" MATCHES "^[0-9]+$" OR ${_orq_part} GREATER 999)
    message(FATAL_ERROR "${_orq_part} must be a number from 0 to 999, not '${${_orq_part}}'")
  endif()
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/ORQPortVersion.h.in ${ORQ_VERSION_HEADER} @ONLY)
