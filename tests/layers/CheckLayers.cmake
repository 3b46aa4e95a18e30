# Builds each probe of tests/layers/Tests.cmake and holds it to its verdict: "refused"
# must fail for want of the header it includes (not for another reason), "seen" must
# build. Fails naming every case that did otherwise.
#   cmake -DBUILD_DIR=<build tree> -DCASES=<name>:<target>:<header>:<verdict>,... -P CheckLayers.cmake
string(REPLACE "," ";" _cases "${CASES}")
set(_wrong)
foreach(_case IN LISTS _cases)
  string(REPLACE ":" ";" _fields "${_case}")
  list(GET _fields 0 _name)
  list(GET _fields 1 _target)
  list(GET _fields 2 _header)
  list(GET _fields 3 _verdict)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${_target}
                  RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
  string(REPLACE "." "\\." _pattern "${_header}")
  # GCC: "fatal error: x.h: No such file or directory"; Clang: "'x.h' file not found".
  if(_out MATCHES "${_pattern}'? ?:? *(No such file|file not found)")
    set(_got refused)
  elseif(_rc EQUAL 0)
    set(_got seen)
  else()
    set(_got "failed otherwise")
  endif()
  message(STATUS "${_name}: #include \"${_header}\" ${_got} (expected ${_verdict})")
  if(NOT _got STREQUAL _verdict)
    list(APPEND _wrong ${_name})
    message(STATUS "${_out}")
  endif()
endforeach()
if(_wrong)
  message(FATAL_ERROR "layer cases not as expected: ${_wrong}")
endif()
