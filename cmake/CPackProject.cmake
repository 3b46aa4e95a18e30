# Read by cpack for each generator (CPACK_PROJECT_CONFIG_FILE). A Debian package's
# description starts with its own synopsis, the first line of its component's
# description; CPack would put the project's summary above it.
if(CPACK_GENERATOR STREQUAL "DEB")
  unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
endif()
