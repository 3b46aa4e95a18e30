# cmake -P script, one step of the Windows kit's test per run (STEP), each working
# from the unpacked zip alone (WORK/kit), never from the build or the sources:
#   unpack   makes the zip (the build's `package` target), unpacks it and checks that
#            every file a host team needs is in it
#   symbols  the PDB belongs to the DLL (GUID and age of its CodeView debug directory)
#            and names the module's functions; the DLL carries no DWARF, ORQPort.debug
#            beside it does, named by the DLL's debug link
#   hosts    builds the freestanding Microsoft-ABI host with clang-cl and lld-link at
#            lld-link's default /SAFESEH: through ORQPort.lib, through the GNU import
#            library, and one that finds the exports with GetProcAddress
#   example  builds examples/ of the zip as its README says (the toolchain file and
#            CMAKE_PREFIX_PATH), and checks it imports no GNU runtime DLL
# The programs land in WORK/kit/bin beside ORQPort.dll, where Kit_test runs them.
cmake_minimum_required(VERSION 3.16)
foreach(_v IN ITEMS STEP WORK)
  if(NOT DEFINED ${_v})
    message(FATAL_ERROR "${_v} not set")
  endif()
endforeach()
set(_kit ${WORK}/kit)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0)
    string(REPLACE ";" " " _command "${ARGN}")
    message(FATAL_ERROR "failed (${_rc}): ${_command}\n${_out}\n${_err}")
  endif()
  set(RUN_OUTPUT "${_out}" PARENT_SCOPE)
endfunction()

if(STEP STREQUAL "unpack")
  run(${CMAKE_COMMAND} --build ${BUILD_DIR} --target package)
  set(_zip ${BUILD_DIR}/packages/ORQPort-${VERSION}-win32.zip)
  if(NOT EXISTS ${_zip})
    message(FATAL_ERROR "no ${_zip}")
  endif()
  file(REMOVE_RECURSE ${WORK})
  file(MAKE_DIRECTORY ${_kit})
  execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${_zip} WORKING_DIRECTORY ${_kit} RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "cannot unpack ${_zip}")
  endif()
  foreach(_f bin/ORQPort.dll bin/ORQPort.pdb bin/ORQPort.debug lib/ORQPort.lib lib/libORQPort.dll.a lib/ORQPort.def
          include/ORQPort.h include/ORQPortVersion.h lib/cmake/ORQPort/ORQPortConfig.cmake
          lib/cmake/ORQPort/ORQPortConfigVersion.cmake lib/cmake/ORQPort/ORQPortTargets.cmake
          lib/pkgconfig/orqport.pc examples/CMakeLists.txt examples/host.cpp README-Windows.md CHANGELOG.md
          licenses/ORQPort.txt licenses/OpenSSL.txt licenses/jsoncpp.txt licenses/cpp-httplib.txt
          licenses/GCC-runtime.txt licenses/mingw-w64-runtime.txt)
    if(NOT EXISTS ${_kit}/${_f})
      message(FATAL_ERROR "the zip holds no ${_f}")
    endif()
  endforeach()
  # What only the build needs stays out: the tests' programs, the numbered definition.
  file(GLOB_RECURSE _all RELATIVE ${_kit} ${_kit}/*)
  foreach(_f IN LISTS _all)
    if(_f MATCHES "(test|gtest|gmock)|ORQPort-link\\.def$")
      message(FATAL_ERROR "the zip holds ${_f}, which is no part of the kit")
    endif()
  endforeach()
  file(READ ${_kit}/licenses/OpenSSL.txt _openssl)
  if(NOT _openssl MATCHES "Apache License" OR NOT _openssl MATCHES "Version 2\\.0")
    message(FATAL_ERROR "licenses/OpenSSL.txt lacks the Apache License 2.0")
  endif()
  list(LENGTH _all _count)
  message(STATUS "kit: ${_zip} unpacked, ${_count} files, all a host team needs")
elseif(STEP STREQUAL "symbols")
  set(_dll ${_kit}/bin/ORQPort.dll)
  set(_pdb ${_kit}/bin/ORQPort.pdb)
  run(${READOBJ} --coff-debug-directory ${_dll})
  set(_dir "${RUN_OUTPUT}")
  if(NOT _dir MATCHES "PDBGUID: \\(([0-9A-F ]+)\\)" )
    message(FATAL_ERROR "the DLL has no CodeView record:\n${_dir}")
  endif()
  string(REPLACE " " "" _dll_guid_bytes "${CMAKE_MATCH_1}")
  if(NOT _dir MATCHES "PDBAge: ([0-9]+)")
    message(FATAL_ERROR "the DLL's CodeView record has no age:\n${_dir}")
  endif()
  set(_dll_age ${CMAKE_MATCH_1})
  if(NOT _dir MATCHES "PDBFileName: [^\n]*ORQPort\\.pdb")
    message(FATAL_ERROR "the DLL's CodeView record names another file:\n${_dir}")
  endif()
  # The record's GUID bytes are the GUID's fields as stored: Data1, Data2 and Data3
  # little-endian, Data4 as it is; the PDB prints the GUID in its text form.
  string(REGEX MATCHALL ".." _b "${_dll_guid_bytes}")
  list(GET _b 3 _b3)
  list(GET _b 2 _b2)
  list(GET _b 1 _b1)
  list(GET _b 0 _b0)
  list(GET _b 5 _b5)
  list(GET _b 4 _b4)
  list(GET _b 7 _b7)
  list(GET _b 6 _b6)
  list(SUBLIST _b 8 2 _d4a)
  list(SUBLIST _b 10 6 _d4b)
  string(REPLACE ";" "" _d4a "${_d4a}")
  string(REPLACE ";" "" _d4b "${_d4b}")
  set(_dll_guid "${_b3}${_b2}${_b1}${_b0}-${_b5}${_b4}-${_b7}${_b6}-${_d4a}-${_d4b}")
  run(${PDBUTIL} dump -summary ${_pdb})
  if(NOT RUN_OUTPUT MATCHES "GUID: {([0-9A-F-]+)}")
    message(FATAL_ERROR "no GUID in the PDB:\n${RUN_OUTPUT}")
  endif()
  set(_pdb_guid ${CMAKE_MATCH_1})
  if(NOT RUN_OUTPUT MATCHES "Age: ([0-9]+)")
    message(FATAL_ERROR "no age in the PDB:\n${RUN_OUTPUT}")
  endif()
  set(_pdb_age ${CMAKE_MATCH_1})
  if(NOT _pdb_guid STREQUAL _dll_guid OR NOT _pdb_age STREQUAL _dll_age)
    message(FATAL_ERROR "the PDB ({${_pdb_guid}}, age ${_pdb_age}) is not the DLL's "
                        "({${_dll_guid}}, age ${_dll_age})")
  endif()
  # The module's functions by name: the exports and the classes behind them.
  run(${PDBUTIL} dump -publics ${_pdb})
  foreach(_name "`_ORQInit`" "`_ORQGetVersion`" "`_ORQSetLogHandler`" "`_ORQGetDeviceKey`"
          "`__ZN4ORQM11CAppManager7StartupEv`")
    string(FIND "${RUN_OUTPUT}" "${_name}" _at)
    if(_at EQUAL -1)
      message(FATAL_ERROR "the PDB's public symbols do not name ${_name}")
    endif()
  endforeach()
  # The DLL ships without DWARF, which lies in ORQPort.debug, named by its debug link.
  run(${OBJDUMP} -h ${_dll})
  if(RUN_OUTPUT MATCHES "\\.debug_")
    message(FATAL_ERROR "the shipped DLL still carries DWARF sections")
  endif()
  if(NOT RUN_OUTPUT MATCHES "\\.gnu_debuglink")
    message(FATAL_ERROR "the shipped DLL has no debug link")
  endif()
  run(${OBJDUMP} -h ${_kit}/bin/ORQPort.debug)
  if(NOT RUN_OUTPUT MATCHES "\\.debug_info")
    message(FATAL_ERROR "ORQPort.debug holds no DWARF")
  endif()
  file(SIZE ${_dll} _dll_size)
  file(SIZE ${_pdb} _pdb_size)
  message(STATUS "symbols: ORQPort.dll ${_dll_size} bytes, ORQPort.pdb ${_pdb_size} bytes, "
                 "GUID {${_pdb_guid}} age ${_pdb_age} on both")
elseif(STEP STREQUAL "hosts")
  set(_obj ${WORK}/obj)
  file(MAKE_DIRECTORY ${_obj})
  # kernel32 as the host calls it, stdcall names, in the import format of Microsoft's
  # librarian: no Microsoft SDK exists here.
  file(WRITE ${_obj}/kernel32.def "LIBRARY kernel32.dll\nEXPORTS\n    GetStdHandle@4\n    WriteFile@20\n"
                                  "    ExitProcess@4\n    LoadLibraryA@4\n    GetProcAddress@8\n")
  run(${DLLTOOL} -m i386 -k -d ${_obj}/kernel32.def -l ${_obj}/kernel32.lib)
  # No runtime: no security cookie, no RTTI, no exceptions, no default libraries.
  set(_cl ${CLANG_CL} --target=i686-pc-windows-msvc /nologo /O1 /GS- /GR- /EHs-c- /Zl /W4 /WX
          -I${_kit}/include -c)
  run(${_cl} -DORQ_KIT_LINKED /Fo${_obj}/linked.obj -- ${HOST_SOURCE})
  run(${_cl} /Fo${_obj}/runtime.obj -- ${HOST_SOURCE})
  set(_link ${LLD_LINK} /nologo /subsystem:console /entry:HostEntry /nodefaultlib)
  run(${_link} ${_obj}/linked.obj ${_kit}/lib/ORQPort.lib ${_obj}/kernel32.lib /out:${_kit}/bin/ms-abi-linked.exe)
  run(${_link} ${_obj}/linked.obj ${_kit}/lib/libORQPort.dll.a ${_obj}/kernel32.lib
      /out:${_kit}/bin/ms-abi-gnulib.exe)
  run(${_link} ${_obj}/runtime.obj ${_obj}/kernel32.lib /out:${_kit}/bin/ms-abi-runtime.exe)
  # The linked hosts bind the device key by number, the run-time one names no module.
  run(${OBJDUMP} -p ${_kit}/bin/ms-abi-linked.exe)
  if(NOT RUN_OUTPUT MATCHES "DLL Name: ORQPort\\.dll" OR NOT RUN_OUTPUT MATCHES "<none>[ \t]+32|Ordinal[ \t]+32|[ \t]32[ \t]+<none>")
    message(FATAL_ERROR "ms-abi-linked.exe does not import ordinal 32 of ORQPort.dll:\n${RUN_OUTPUT}")
  endif()
  message(STATUS "hosts: the Microsoft-ABI host linked at the default /SAFESEH through ORQPort.lib and "
                 "libORQPort.dll.a, and built to find the exports at run time")
elseif(STEP STREQUAL "example")
  set(_build ${WORK}/example)
  run(${CMAKE_COMMAND} -S ${_kit}/examples -B ${_build} -G ${GENERATOR} -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}
      -DCMAKE_PREFIX_PATH=${_kit} -DCMAKE_BUILD_TYPE=Release)
  run(${CMAKE_COMMAND} --build ${_build})
  run(${OBJDUMP} -p ${_build}/orq-example.exe)
  string(REGEX MATCHALL "DLL Name: [^\n]+" _imports "${RUN_OUTPUT}")
  foreach(_import IN LISTS _imports)
    string(TOLOWER "${_import}" _import)
    if(_import MATCHES "libstdc|libgcc|libwinpthread")
      message(FATAL_ERROR "the example imports a GNU runtime DLL (${_import})")
    endif()
  endforeach()
  if(NOT RUN_OUTPUT MATCHES "DLL Name: ORQPort\\.dll")
    message(FATAL_ERROR "the example does not import ORQPort.dll")
  endif()
  file(COPY ${_build}/orq-example.exe DESTINATION ${_kit}/bin)
  message(STATUS "example: built from the zip with the toolchain file and CMAKE_PREFIX_PATH; imports ${_imports}")
else()
  message(FATAL_ERROR "unknown STEP ${STEP}")
endif()
