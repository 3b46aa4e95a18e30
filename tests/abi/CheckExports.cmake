# Fails unless the module's dynamic symbol table defines exactly the seven exports:
# anything more is a leaked internal (or a library the module carries) that a host
# could bind to by accident. Run with -DNM=<nm> -DLIB=<libORQPort.so>.
execute_process(COMMAND ${NM} -D --defined-only ${LIB}
                OUTPUT_VARIABLE _out RESULT_VARIABLE _rc ERROR_VARIABLE _err)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIB}: ${_err}")
endif()
string(REPLACE "\n" ";" _lines "${_out}")
set(_names "")
foreach(_line IN LISTS _lines)
  if(_line MATCHES "([^ ]+)$")
    list(APPEND _names "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(SORT _names)
set(_expected ORQCancelCalls ORQGetDeviceKey ORQGetLastOutcome ORQGetVersion ORQInit ORQSetCallTimeout ORQSetLogHandler)
if(NOT _names STREQUAL _expected)
  message(FATAL_ERROR "exports of ${LIB} are [${_names}], expected [${_expected}]")
endif()
message(STATUS "exports: ${_names}")
