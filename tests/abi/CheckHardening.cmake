# Fails unless FILE was linked with -z relro and -z now: the loader resolves every
# symbol at start and then makes the relocated data, the global offset table included,
# read-only, so a stray write cannot redirect a call. Run with -DREADELF=<readelf>
# -DFILE=<ELF file>.
execute_process(COMMAND ${READELF} -W -l -d ${FILE} OUTPUT_VARIABLE _out RESULT_VARIABLE _rc ERROR_VARIABLE _err)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "${READELF} failed on ${FILE}: ${_err}")
endif()
if(NOT _out MATCHES "\n *GNU_RELRO ")
  message(FATAL_ERROR "${FILE} has no GNU_RELRO segment (link with -z relro)")
endif()
# -z now: BIND_NOW in FLAGS, or NOW in FLAGS_1, whichever the linker writes.
if(NOT _out MATCHES "\\(FLAGS\\)[^\n]*BIND_NOW" AND NOT _out MATCHES "\\(FLAGS_1\\)[^\n]* NOW" AND NOT _out MATCHES "\\(BIND_NOW\\)")
  message(FATAL_ERROR "${FILE} is not bound at load time (link with -z now)")
endif()
message(STATUS "${FILE}: relro, bind now")
