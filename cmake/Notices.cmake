# The notices that ship with the module, gathered when the build is configured:
# ORQ_NOTICE_FILES lists them. The module's own notice comes from cmake/NOTICE.txt.in;
# those of the libraries linked into the module are taken from this machine's Debian
# packages (their /usr/share/doc/<package>/copyright and the licence texts in
# /usr/share/common-licenses they refer to), the packages whose source the Windows
# dependencies are built from. Used for the Windows kit: on Linux the module links
# these libraries as shared libraries of the system, which carries their notices, and
# each package's copyright file (cmake/LinuxDocs.cmake) holds the module's own.
set(_orq_notices ${CMAKE_BINARY_DIR}/notices)
file(MAKE_DIRECTORY ${_orq_notices})
configure_file(${CMAKE_CURRENT_LIST_DIR}/NOTICE.txt.in ${_orq_notices}/ORQPort.txt @ONLY)
set(ORQ_NOTICE_FILES ${_orq_notices}/ORQPort.txt)

if(WIN32)
  # <file in the package>|<Debian package whose copyright it is>|<licence texts to append>
  set(_orq_statics
      "OpenSSL.txt|libssl3|Apache-2.0"
      "jsoncpp.txt|libjsoncpp-dev|"
      "cpp-httplib.txt|libcpp-httplib-dev|"
      "GCC-runtime.txt|gcc-mingw-w64-base|GPL-3"
      "mingw-w64-runtime.txt|mingw-w64-common|")
  foreach(_entry IN LISTS _orq_statics)
    string(REPLACE "|" ";" _parts "${_entry}")
    list(GET _parts 0 _name)
    list(GET _parts 1 _package)
    list(GET _parts 2 _licences)
    set(_copyright /usr/share/doc/${_package}/copyright)
    if(NOT EXISTS ${_copyright})
      message(FATAL_ERROR "${_copyright} is missing: install the Debian package ${_package} "
                          "(the notice of what the DLL links in is taken from it)")
    endif()
    file(READ ${_copyright} _text)
    foreach(_licence IN LISTS _licences)
      if(_licence)
        file(READ /usr/share/common-licenses/${_licence} _licence_text)
        string(APPEND _text "\n\n---- /usr/share/common-licenses/${_licence}\n\n${_licence_text}")
      endif()
    endforeach()
    file(WRITE ${_orq_notices}/${_name}.new "${_text}")
    configure_file(${_orq_notices}/${_name}.new ${_orq_notices}/${_name} COPYONLY)
    file(REMOVE ${_orq_notices}/${_name}.new)
    list(APPEND ORQ_NOTICE_FILES ${_orq_notices}/${_name})
  endforeach()
endif()
