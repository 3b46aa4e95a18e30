# cmake -P script: installs the build into a fresh prefix, then builds the example host
# against that prefix alone, once through the CMake package and once through
# pkg-config, and runs both. Nothing of the source tree may be on an include path.
# A second host (ORQ_VERSION_HOST_DIR) holds the installed header's version macros to
# the version the CMake package and pkg-config report, and both to ORQ_VERSION, the
# version of the build.
foreach(_v ORQ_BUILD_DIR ORQ_EXAMPLES_DIR ORQ_WORK_DIR ORQ_GENERATOR ORQ_VERSION ORQ_VERSION_HOST_DIR)
  if(NOT DEFINED ${_v})
    message(FATAL_ERROR "${_v} not set")
  endif()
endforeach()
get_filename_component(_source_root ${ORQ_EXAMPLES_DIR} DIRECTORY)
set(_prefix ${ORQ_WORK_DIR}/prefix)
file(REMOVE_RECURSE ${ORQ_WORK_DIR})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "failed (${_rc}): ${ARGN}\n${_out}\n${_err}")
  endif()
  set(RUN_OUTPUT "${_out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${ORQ_BUILD_DIR} --prefix ${_prefix})
foreach(_f include/ORQPort.h include/ORQPortVersion.h include/ORQPortAnswers.md)
  if(NOT EXISTS ${_prefix}/${_f})
    message(FATAL_ERROR "not installed: ${_f}")
  endif()
endforeach()
file(GLOB_RECURSE _pc ${_prefix}/*/orqport.pc)
file(GLOB_RECURSE _config ${_prefix}/*/ORQPortConfig.cmake)
if(NOT _pc OR NOT _config)
  message(FATAL_ERROR "pkg-config file or CMake package missing under ${_prefix}")
endif()

# Through the CMake package.
set(_build ${ORQ_WORK_DIR}/example)
run(${CMAKE_COMMAND} -S ${ORQ_EXAMPLES_DIR} -B ${_build} -G ${ORQ_GENERATOR} -DCMAKE_PREFIX_PATH=${_prefix}
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON)
run(${CMAKE_COMMAND} --build ${_build})
file(READ ${_build}/compile_commands.json _commands)
# Whole include paths only: the build folder may itself sit inside the source tree.
foreach(_flag "-I${_source_root} " "-isystem ${_source_root} " "-I${_source_root}/include" "-isystem ${_source_root}/include"
        "-I${_source_root}\"" "-isystem ${_source_root}\"")
  string(FIND "${_commands}" "${_flag}" _at)
  if(NOT _at EQUAL -1)
    message(FATAL_ERROR "the example sees the source tree (${_flag}):\n${_commands}")
  endif()
endforeach()
run(${_build}/orq-example)
if(NOT RUN_OUTPUT MATCHES "version: ORQPort ")
  message(FATAL_ERROR "unexpected output of the example: ${RUN_OUTPUT}")
endif()

# The version host through the CMake package: find_package asks for exactly ORQ_VERSION.
set(_version_build ${ORQ_WORK_DIR}/version-host)
run(${CMAKE_COMMAND} -S ${ORQ_VERSION_HOST_DIR} -B ${_version_build} -G ${ORQ_GENERATOR}
    -DCMAKE_PREFIX_PATH=${_prefix} -DORQ_EXPECTED_VERSION=${ORQ_VERSION})
run(${CMAKE_COMMAND} --build ${_version_build})
run(${_version_build}/orq-version-host)

# Through pkg-config, with the compiler alone.
find_program(_pkgconfig pkg-config REQUIRED)
find_program(_cxx NAMES c++ g++ clang++ REQUIRED)
get_filename_component(_pc_dir ${_pc} DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${_pc_dir})
run(${_pkgconfig} --cflags --libs orqport)
string(STRIP "${RUN_OUTPUT}" _flags)
separate_arguments(_flags UNIX_COMMAND "${_flags}")
run(${_cxx} -std=c++11 ${ORQ_EXAMPLES_DIR}/host.cpp ${_flags} -o ${ORQ_WORK_DIR}/orq-example-pc)
file(GLOB_RECURSE _lib ${_prefix}/*/libORQPort.so)
get_filename_component(_lib_dir ${_lib} DIRECTORY)
# A host linked with -lORQPort records the SONAME, so the run finds the library under it.
string(REGEX MATCH "^[0-9]+" _major "${ORQ_VERSION}")
if(NOT EXISTS ${_lib_dir}/libORQPort.so.${_major})
  message(FATAL_ERROR "not installed: libORQPort.so.${_major} beside ${_lib}")
endif()
set(ENV{LD_LIBRARY_PATH} ${_lib_dir})
run(${ORQ_WORK_DIR}/orq-example-pc)

run(${_pkgconfig} --modversion orqport)
string(STRIP "${RUN_OUTPUT}" _pc_version)
if(NOT _pc_version STREQUAL ORQ_VERSION)
  message(FATAL_ERROR "pkg-config says version ${_pc_version}, the build is ${ORQ_VERSION}")
endif()
string(REPLACE "." ";" _parts "${_pc_version}")
list(GET _parts 0 _pc_major)
list(GET _parts 1 _pc_minor)
list(GET _parts 2 _pc_patch)
run(${_cxx} -std=c++11 -Wall -Wextra -pedantic -Werror ${ORQ_VERSION_HOST_DIR}/VersionHost.cpp ${_flags}
    -DEXPECTED_MAJOR=${_pc_major} -DEXPECTED_MINOR=${_pc_minor} -DEXPECTED_PATCH=${_pc_patch}
    "-DEXPECTED_TEXT=\"${_pc_version}\"" -o ${ORQ_WORK_DIR}/orq-version-host-pc)
run(${ORQ_WORK_DIR}/orq-version-host-pc)
message(STATUS "package: installed, built through the CMake package and pkg-config, and run; version ${ORQ_VERSION} throughout")
