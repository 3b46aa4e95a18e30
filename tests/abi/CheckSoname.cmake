# Fails unless the module's SONAME is SONAME: hosts record that name when they link,
# and it must change with the major version and only then. Run with
# -DREADELF=<readelf> -DLIB=<libORQPort.so...> -DSONAME=<expected>.
execute_process(COMMAND ${READELF} -d ${LIB} OUTPUT_VARIABLE _out RESULT_VARIABLE _rc ERROR_VARIABLE _err)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "${READELF} failed on ${LIB}: ${_err}")
endif()
if(NOT _out MATCHES "\\(SONAME\\)[^\n]*\\[([^]\n]*)\\]")
  message(FATAL_ERROR "${LIB} has no SONAME:\n${_out}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL SONAME)
  message(FATAL_ERROR "SONAME of ${LIB} is ${CMAKE_MATCH_1}, expected ${SONAME}")
endif()
message(STATUS "SONAME: ${CMAKE_MATCH_1}")
