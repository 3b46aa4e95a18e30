# Fails unless the module defines exactly one symbol version of its own, the node of
# module/exports.map, and binds every export to it as the default version (NAME@@NODE):
# a host linked today records the node with each symbol, so a later major version can
# keep serving it beside a new node, and the loader refuses a library without it
# instead of binding to the wrong one. Reads the version definitions and the dynamic
# symbol table. Run with -DREADELF=<readelf> -DLIB=<libORQPort.so...> -DMAP=<exports.map>.
cmake_minimum_required(VERSION 3.16)
include(${CMAKE_CURRENT_LIST_DIR}/ExportsMap.cmake)
execute_process(COMMAND ${READELF} -W -V --dyn-syms ${LIB} OUTPUT_VARIABLE _out RESULT_VARIABLE _rc ERROR_VARIABLE _err)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "${READELF} failed on ${LIB}: ${_err}")
endif()

# Version definitions: the file's own (flag BASE, named for the SONAME), then ours.
string(REGEX MATCHALL "Flags: [^\n]*Name: [^ \n]+" _defs "${_out}")
set(_own "")
foreach(_def IN LISTS _defs)
  if(NOT _def MATCHES "Flags: BASE" AND _def MATCHES "Name: ([^ \n]+)$")
    list(APPEND _own ${CMAKE_MATCH_1})
  endif()
endforeach()
if(NOT _own STREQUAL ORQ_EXPORT_NODE)
  message(FATAL_ERROR "version definitions of ${LIB} are [${_own}], expected [${ORQ_EXPORT_NODE}]:\n${_out}")
endif()

# Dynamic symbols defined here (a section index, not UND) and their versions.
string(REGEX MATCHALL "\n *[0-9]+: [0-9a-f]+ +[0-9a-fx]+ [A-Z]+ +[A-Z]+ +[A-Z]+ +[0-9]+ [^ \n]+" _rows "${_out}")
set(_versioned "")
foreach(_row IN LISTS _rows)
  if(_row MATCHES " ([^ @]+)(@@?)([^ ]*)$")
    set(_name ${CMAKE_MATCH_1})
    if(_name IN_LIST ORQ_EXPORT_NAMES)
      if(NOT CMAKE_MATCH_2 STREQUAL "@@" OR NOT CMAKE_MATCH_3 STREQUAL ORQ_EXPORT_NODE)
        message(FATAL_ERROR "${_name} is bound to '${CMAKE_MATCH_2}${CMAKE_MATCH_3}', expected @@${ORQ_EXPORT_NODE}")
      endif()
      list(APPEND _versioned ${_name})
    endif()
  elseif(_row MATCHES " ([^ ]+)$" AND CMAKE_MATCH_1 IN_LIST ORQ_EXPORT_NAMES)
    message(FATAL_ERROR "${CMAKE_MATCH_1} carries no symbol version (expected @@${ORQ_EXPORT_NODE})")
  endif()
endforeach()
list(SORT _versioned)
if(NOT _versioned STREQUAL ORQ_EXPORT_NAMES)
  message(FATAL_ERROR "exports under ${ORQ_EXPORT_NODE} are [${_versioned}], expected [${ORQ_EXPORT_NAMES}]")
endif()
message(STATUS "${ORQ_EXPORT_NODE}: ${_versioned}")
