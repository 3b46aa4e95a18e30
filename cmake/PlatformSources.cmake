# The platform rule of file names, for the module, its tests and the tools alike: a
# source whose name ends in _posix, _linux or _win32 (or so before a closing _test) is
# built only on that platform, the others on all. The build picks one set; the code
# never asks which platform it is on.
#   orq_platform_sources(<variable> <file>...)  sets <variable> to the files for this one
function(orq_platform_sources variable)
  set(_kept)
  foreach(_f IN LISTS ARGN)
    get_filename_component(_n ${_f} NAME_WE)
    if(WIN32 AND _n MATCHES "_(posix|linux)(_test)?$")
      continue()
    endif()
    if(NOT WIN32 AND _n MATCHES "_win32(_test)?$")
      continue()
    endif()
    list(APPEND _kept ${_f})
  endforeach()
  set(${variable} ${_kept} PARENT_SCOPE)
endfunction()
