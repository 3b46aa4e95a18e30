# Reads module/exports.map, the one list of the module's Linux exports, so the checks
# follow the list: an export added to its global: list is expected everywhere at once.
# Sets ORQ_EXPORT_NODE (the version node every export is bound to) and ORQ_EXPORT_NAMES
# (sorted). Include with MAP set to the file.
if(NOT DEFINED MAP)
  message(FATAL_ERROR "MAP not set")
endif()
file(READ ${MAP} _map)
# Comments out, then the one node: NAME { global: a; b; local: *; };
string(REGEX REPLACE "#[^\n]*" "" _map "${_map}")
if(NOT _map MATCHES "^[ \t\r\n]*([A-Za-z_][A-Za-z0-9_.]*)[ \t\r\n]*{[ \t\r\n]*global:([^}]*)local:[ \t\r\n]*\\*[ \t\r\n]*;[ \t\r\n]*}[ \t\r\n]*;[ \t\r\n]*$")
  message(FATAL_ERROR "${MAP} is not one version node with a global: list and local: *;")
endif()
set(ORQ_EXPORT_NODE ${CMAKE_MATCH_1})
string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*[ \t\r\n]*;" _entries "${CMAKE_MATCH_2}")
set(ORQ_EXPORT_NAMES "")
foreach(_entry IN LISTS _entries)
  string(REGEX REPLACE "[ \t\r\n]*;$" "" _entry "${_entry}")
  list(APPEND ORQ_EXPORT_NAMES ${_entry})
endforeach()
if(NOT ORQ_EXPORT_NAMES)
  message(FATAL_ERROR "no exports in ${MAP}")
endif()
list(SORT ORQ_EXPORT_NAMES)
