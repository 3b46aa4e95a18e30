# Authenticode signatures for the Windows zip, run by CPack on the staged files before
# it packs them (CPACK_PRE_BUILD_SCRIPTS): every .dll and .exe of bin/ is signed when a
# certificate and its key are given, and timestamped when a timestamp URL is given too;
# without a certificate the files stay unsigned. Each setting is a cache variable of
# the build or, when that is empty, the environment variable of the same name at the
# time of packing, so a signing machine keeps its key out of the build's cache:
#   ORQ_SIGN_CERT           the certificate chain, PEM or DER (leaf first)
#   ORQ_SIGN_KEY            its private key, PEM or DER
#   ORQ_SIGN_PASSWORD_FILE  a file holding the key's password, when it has one
#   ORQ_SIGN_TIMESTAMP_URL  an RFC 3161 time-stamping service
# Signing uses osslsigncode (SHA-256). Also runs alone, for the kit test:
#   cmake -DCPACK_TEMPORARY_INSTALL_DIRECTORY=<staged files> -P SignKit.cmake
foreach(_setting IN ITEMS ORQ_SIGN_CERT ORQ_SIGN_KEY ORQ_SIGN_PASSWORD_FILE ORQ_SIGN_TIMESTAMP_URL)
  set(_value "${CPACK_${_setting}}")
  if(_value STREQUAL "" AND DEFINED ENV{${_setting}})
    set(_value "$ENV{${_setting}}")
  endif()
  set(_${_setting} "${_value}")
endforeach()

file(GLOB_RECURSE _orq_binaries "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*.dll" "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*.exe")
if(_ORQ_SIGN_CERT STREQUAL "" AND _ORQ_SIGN_KEY STREQUAL "")
  message(STATUS "ORQPort: no ORQ_SIGN_CERT and ORQ_SIGN_KEY, the binaries stay unsigned")
  return()
endif()
if(_ORQ_SIGN_CERT STREQUAL "" OR _ORQ_SIGN_KEY STREQUAL "")
  message(FATAL_ERROR "ORQPort: signing needs both ORQ_SIGN_CERT and ORQ_SIGN_KEY")
endif()
find_program(_orq_osslsigncode osslsigncode)
if(NOT _orq_osslsigncode)
  message(FATAL_ERROR "ORQPort: osslsigncode is needed to sign (Debian package osslsigncode)")
endif()
if(NOT _orq_binaries)
  message(FATAL_ERROR "ORQPort: nothing to sign under ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()

set(_args -certs "${_ORQ_SIGN_CERT}" -key "${_ORQ_SIGN_KEY}" -h sha256 -n "${CPACK_PACKAGE_NAME}")
if(NOT _ORQ_SIGN_PASSWORD_FILE STREQUAL "")
  list(APPEND _args -readpass "${_ORQ_SIGN_PASSWORD_FILE}")
endif()
if(NOT _ORQ_SIGN_TIMESTAMP_URL STREQUAL "")
  list(APPEND _args -ts "${_ORQ_SIGN_TIMESTAMP_URL}")
endif()
foreach(_binary IN LISTS _orq_binaries)
  # osslsigncode writes a new file; it replaces the staged one only when signing worked.
  file(REMOVE "${_binary}.signed")
  execute_process(COMMAND ${_orq_osslsigncode} sign ${_args} -in "${_binary}" -out "${_binary}.signed"
                  RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0)
    file(REMOVE "${_binary}.signed")
    message(FATAL_ERROR "ORQPort: signing ${_binary} failed:\n${_out}${_err}")
  endif()
  file(RENAME "${_binary}.signed" "${_binary}")
  message(STATUS "ORQPort: signed ${_binary}")
endforeach()
