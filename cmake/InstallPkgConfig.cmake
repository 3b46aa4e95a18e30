# Install-time part of cmake/Install.cmake: installs ORQ_PC_FILE (the configured .pc,
# its prefix relative to the file) into ORQ_PC_DIR under the install prefix, naming a
# system prefix outright. Runs inside `cmake --install` and CPack.
file(READ ${ORQ_PC_FILE} _text)
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr" OR CMAKE_INSTALL_PREFIX STREQUAL "/usr/local")
  string(REGEX REPLACE "^prefix=[^\n]*" "prefix=${CMAKE_INSTALL_PREFIX}" _text "${_text}")
endif()
get_filename_component(_build ${ORQ_PC_FILE} DIRECTORY)
file(WRITE ${_build}/pc-install/orqport.pc "${_text}")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${ORQ_PC_DIR}" TYPE FILE FILES ${_build}/pc-install/orqport.pc)
