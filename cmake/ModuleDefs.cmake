# cmake -P script: the two module definitions made from module/ORQPort.def, the one
# list of the DLL's exports, so an export added there reaches both by itself.
#   cmake -DIN=module/ORQPort.def -DLINK_DEF=<file> -DAPI_DEF=<file> -P cmake/ModuleDefs.cmake
# LINK_DEF: every export with its ordinal written out. An export without one gets the
#   lowest number still free, in the order of the list, which is the number GNU ld
#   has always given it; other linkers number such exports after the highest one, and
#   a host that bound a JSON export by number would find another function there.
# API_DEF: the module's own exports only (name, ordinal, NONAME), without the JSON
#   library's classes, whose GCC-mangled names no Microsoft-ABI host can call: the
#   definition ORQPort.lib is made from and that ships beside it.
cmake_minimum_required(VERSION 3.16)
foreach(_v IN ITEMS IN LINK_DEF API_DEF)
  if(NOT DEFINED ${_v})
    message(FATAL_ERROR "${_v} not set")
  endif()
endforeach()
file(STRINGS ${IN} _lines)

set(_used "")
foreach(_line IN LISTS _lines)
  if(_line MATCHES "^[ \t]*[^; \t][^ \t]*[ \t]+@([0-9]+)")
    list(APPEND _used ${CMAKE_MATCH_1})
  endif()
endforeach()

set(_link "")
set(_api "; The module's own exports, for the import libraries of Microsoft-ABI hosts.\n")
set(_next 1)
set(_own 0)
foreach(_line IN LISTS _lines)
  string(STRIP "${_line}" _s)
  if(_s STREQUAL "" OR _s MATCHES "^;")
    continue()
  endif()
  if(_s MATCHES "^(LIBRARY|EXPORTS)")
    string(APPEND _link "${_s}\n")
    string(APPEND _api "${_s}\n")
    continue()
  endif()
  if(NOT _s MATCHES "^([^ \t]+)(.*)$")
    message(FATAL_ERROR "unreadable export line in ${IN}: ${_line}")
  endif()
  set(_name ${CMAKE_MATCH_1})
  string(STRIP "${CMAKE_MATCH_2}" _rest)
  if(NOT _rest MATCHES "@[0-9]+")
    while(_next IN_LIST _used)
      math(EXPR _next "${_next} + 1")
    endwhile()
    set(_rest "@${_next} ${_rest}")
    list(APPEND _used ${_next})
  endif()
  string(STRIP "${_rest}" _rest)
  string(APPEND _link "    ${_name} ${_rest}\n")
  if(NOT _name MATCHES "^_Z")
    string(APPEND _api "    ${_name} ${_rest}\n")
    math(EXPR _own "${_own} + 1")
  endif()
endforeach()
if(_own EQUAL 0)
  message(FATAL_ERROR "no exports of the module's own in ${IN}")
endif()

# Written only when they change, so what is made from them is not remade.
foreach(_pair IN ITEMS "LINK_DEF;_link" "API_DEF;_api")
  list(GET _pair 0 _file_var)
  list(GET _pair 1 _text_var)
  set(_old "")
  if(EXISTS ${${_file_var}})
    file(READ ${${_file_var}} _old)
  endif()
  if(NOT _old STREQUAL "${${_text_var}}")
    file(WRITE ${${_file_var}} "${${_text_var}}")
  endif()
endforeach()
