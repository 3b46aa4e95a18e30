# Fails unless the module's dynamic symbol table defines exactly the exports listed in
# module/exports.map: anything more is a leaked internal (or a library the module
# carries) that a host could bind to by accident. Run with -DNM=<nm>
# -DLIB=<libORQPort.so> -DMAP=<exports.map>.
cmake_minimum_required(VERSION 3.16)
include(${CMAKE_CURRENT_LIST_DIR}/ExportsMap.cmake)
execute_process(COMMAND ${NM} -D --defined-only ${LIB}
                OUTPUT_VARIABLE _out RESULT_VARIABLE _rc ERROR_VARIABLE _err)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIB}: ${_err}")
endif()
string(REPLACE "\n" ";" _lines "${_out}")
set(_names "")
foreach(_line IN LISTS _lines)
  # The version node's own name is an absolute symbol (A), not a function of ours.
  if(_line MATCHES " ([A-Za-z]) ([^ @]+)[^ ]*$")
    if(NOT CMAKE_MATCH_1 STREQUAL "A" OR NOT CMAKE_MATCH_2 STREQUAL ORQ_EXPORT_NODE)
      list(APPEND _names "${CMAKE_MATCH_2}")
    endif()
  endif()
endforeach()
list(SORT _names)
set(_expected ${ORQ_EXPORT_NAMES})
if(NOT _names STREQUAL _expected)
  message(FATAL_ERROR "exports of ${LIB} are [${_names}], expected [${_expected}]")
endif()
message(STATUS "exports: ${_names}")
