# cmake -P script: the manual page of a tool, made by help2man from the tool's own
# --help, so the page says what the program says.
#   cmake -DTOOL=<program> -DNAME=<page name> -DSUMMARY=<NAME line> -DVERSION=<x.y.z>
#         -DHELP2MAN=<help2man> -DOUT=<page.1.gz> -P cmake/ManPage.cmake
# The help is read with HOME empty and XDG_CONFIG_HOME unset, so it names no folder
# of the build machine, and the version comes from the build rather than from running
# --version (orq's names the module it loads). help2man looks for "Usage:" to make the
# SYNOPSIS; the tools write "usage:", so it reads the text through a stand-in
# program, named for the tool, that prints it with that word capitalised.
foreach(_v IN ITEMS TOOL NAME SUMMARY VERSION HELP2MAN OUT)
  if(NOT DEFINED ${_v})
    message(FATAL_ERROR "${_v} not set")
  endif()
endforeach()
set(ENV{HOME} "")
unset(ENV{XDG_CONFIG_HOME})
unset(ENV{ORQ_LIB})
execute_process(COMMAND ${TOOL} --help OUTPUT_VARIABLE _help RESULT_VARIABLE _rc ERROR_VARIABLE _err)
if(NOT _rc EQUAL 0 OR _help STREQUAL "")
  message(FATAL_ERROR "${TOOL} --help failed (${_rc}): ${_err}")
endif()
string(REGEX REPLACE "^usage:" "Usage:" _help "${_help}")

get_filename_component(_work ${OUT} DIRECTORY)
set(_work ${_work}/${NAME}.help2man)
file(REMOVE_RECURSE ${_work})
file(WRITE ${_work}/help.txt "${_help}")
file(WRITE ${_work}/in/${NAME} "#!/bin/sh\ncat '${_work}/help.txt'\n")
file(COPY ${_work}/in/${NAME} DESTINATION ${_work}/bin
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
string(REGEX REPLACE "\\.gz$" "" _page "${OUT}")
execute_process(COMMAND ${HELP2MAN} --no-info --section=1 --name=${SUMMARY} --version-string=${VERSION}
                        --output=${_page} ${_work}/bin/${NAME}
                RESULT_VARIABLE _rc ERROR_VARIABLE _err)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "help2man failed on ${NAME} (${_rc}): ${_err}")
endif()
# gzip -n: no name or time stamp in the file, as Debian compresses manual pages.
execute_process(COMMAND gzip -9nf ${_page} RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${_page}")
endif()
file(REMOVE_RECURSE ${_work})
