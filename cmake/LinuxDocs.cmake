# The Linux install's documents, laid out as Debian packages want them: every package
# (component) has its folder share/doc/<package> with the machine-readable copyright
# file and the Debian change log (packaging/debian/), gzip -9n as Debian's own tools
# compress it. orqport-dev adds its notes (packaging/debian/README.md) and the example
# host; orqport-tools the manual pages of orq and orq-devservice, made by help2man
# from their own --help when they are built, so a page always tells what the program
# does. Included by cmake/Install.cmake; cmake/Package.cmake names the packages after
# ORQ_DEB_*_NAME.
include_guard(GLOBAL)

set(ORQ_DEB_RUNTIME_NAME liborqport${PROJECT_VERSION_MAJOR})
set(ORQ_DEB_DEV_NAME orqport-dev)
set(ORQ_DEB_TOOLS_NAME orqport-tools)
# A placeholder that delivers nowhere (.invalid): a team that ships the packages sets
# its own contact here, which the packages, the copyright file and the change log name.
set(ORQ_DEB_MAINTAINER "ORQPort maintainers <orqport-maintainers@example.invalid>" CACHE STRING
    "Maintainer of the Debian packages: Name <address>")

set(_orq_pkg ${PROJECT_SOURCE_DIR}/packaging/debian)
set(_orq_docs ${CMAKE_BINARY_DIR}/debian)
file(MAKE_DIRECTORY ${_orq_docs})

# The change log's newest entry must be this version: the packages carry it.
file(STRINGS ${_orq_pkg}/changelog.in _orq_top LIMIT_COUNT 1)
if(NOT _orq_top MATCHES "^orqport \\(([^)]+)\\) ")
  message(FATAL_ERROR "packaging/debian/changelog.in: no entry at the top")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "packaging/debian/changelog.in: the newest entry is ${CMAKE_MATCH_1}, the project "
                      "${PROJECT_VERSION}: add an entry for ${PROJECT_VERSION}")
endif()
configure_file(${_orq_pkg}/changelog.in ${_orq_docs}/changelog @ONLY)
configure_file(${_orq_pkg}/copyright.in ${_orq_docs}/copyright @ONLY)
configure_file(${_orq_pkg}/README.md ${_orq_docs}/README.md @ONLY)
# gzip -n: no name or time stamp in the file, so the same log gives the same bytes.
add_custom_command(OUTPUT ${_orq_docs}/changelog.gz
                   COMMAND gzip -9nc ${_orq_docs}/changelog > ${_orq_docs}/changelog.gz
                   DEPENDS ${_orq_docs}/changelog COMMENT "Debian change log" VERBATIM)
set(_orq_doc_outputs ${_orq_docs}/changelog.gz)

foreach(_component IN ITEMS RUNTIME DEV TOOLS)
  string(TOLOWER ${_component} _c)
  set(_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${ORQ_DEB_${_component}_NAME})
  install(FILES ${_orq_docs}/copyright ${_orq_docs}/changelog.gz DESTINATION ${_dir} COMPONENT ${_c})
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/CHANGELOG.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${ORQ_DEB_RUNTIME_NAME}
        COMPONENT runtime)
# Lintian's overrides, each tag with the reason it does not apply.
install(FILES ${_orq_pkg}/orqport-dev.lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
        RENAME ${ORQ_DEB_DEV_NAME} COMPONENT dev)
install(FILES ${_orq_docs}/README.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${ORQ_DEB_DEV_NAME} COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt ${PROJECT_SOURCE_DIR}/examples/host.cpp
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${ORQ_DEB_DEV_NAME}/examples COMPONENT dev)

# Manual pages, from the tools' own --help (cmake/ManPage.cmake).
find_program(ORQ_HELP2MAN help2man)
set(_orq_man_names orq "command-line host of the ORQPort module"
                   orq-devservice "local stand-in for the member and shop service")
while(_orq_man_names)
  list(POP_FRONT _orq_man_names _tool _summary)
  if(NOT TARGET ${_tool})
    continue()
  endif()
  if(NOT ORQ_HELP2MAN)
    message(STATUS "help2man missing: ${_tool} is installed without its manual page")
    continue()
  endif()
  set(_page ${_orq_docs}/${_tool}.1.gz)
  add_custom_command(OUTPUT ${_page}
                     COMMAND ${CMAKE_COMMAND} -DTOOL=$<TARGET_FILE:${_tool}> -DNAME=${_tool} -DSUMMARY=${_summary}
                             -DVERSION=${PROJECT_VERSION} -DHELP2MAN=${ORQ_HELP2MAN} -DOUT=${_page}
                             -P ${CMAKE_CURRENT_LIST_DIR}/ManPage.cmake
                     DEPENDS ${_tool} ${CMAKE_CURRENT_LIST_DIR}/ManPage.cmake COMMENT "Manual page ${_tool}(1)" VERBATIM)
  list(APPEND _orq_doc_outputs ${_page})
  install(FILES ${_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
endwhile()
add_custom_target(orq_linux_docs ALL DEPENDS ${_orq_doc_outputs})
