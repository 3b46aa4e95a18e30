# cmake -P script, one step of the Windows kit's test per run (STEP), each working
# from the unpacked zip alone (WORK/kit), never from the build or the sources:
#   unpack   makes the zips (the build's `package` target) signed with a test CA's
#            certificate made here, unpacks the kit's and checks that every file a host
#            team needs is in it and no symbols, then unpacks the symbols package over
#            it, which holds the PDB and the DWARF file alone
#   signature  the DLL and orq.exe verify against that CA and not against another,
#            carry the project's image version, and stay unsigned without a certificate
#   symbols  the PDB belongs to the DLL (GUID and age of its CodeView debug directory)
#            and alone names the DLL's functions, static ones too, as the DWARF file does
#            (SymbolNames.sh); the DLL carries no DWARF, ORQPort.debug beside it does,
#            named by the DLL's debug link
#   crash    a host that crashes in its log handler, called from deep in the module
#            (CrashHost.cpp), under Wine's debugger: every frame of the stack named, from
#            the handler through the module to the host's main
#   hosts    builds the freestanding Microsoft-ABI host with clang-cl and lld-link at
#            lld-link's default /SAFESEH: through ORQPort.lib, through the GNU import
#            library, and one that finds the exports with GetProcAddress
#   import-target  the CMake package's ORQPort::ORQPort links through ORQPort.lib for
#            Microsoft-ABI toolchains and through libORQPort.dll.a for GNU ones
#   example  builds examples/ of the zip as its README says (the zip's toolchain file
#            and CMAKE_PREFIX_PATH), and checks it imports no GNU runtime DLL
#   consumer a project using the package as README-Windows says (ORQPort::ORQPort, the
#            post-build copy of $<TARGET_FILE:ORQPort::ORQPort>) configured with Ninja
#            Multi-Config and clang-cl/lld-link, built in Debug and Release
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

set(_signing ${WORK}/signing)

if(STEP STREQUAL "unpack")
  file(REMOVE_RECURSE ${WORK})
  file(MAKE_DIRECTORY ${_kit} ${_signing})
  # A throwaway CA and a code-signing certificate it issues; another CA that issued
  # nothing, which the signatures must not verify against.
  set(_ssl ${OPENSSL} req -newkey rsa:2048 -nodes -days 2)
  run(${_ssl} -x509 -keyout ${_signing}/ca.key -out ${_signing}/ca.pem -subj "/CN=ORQPort kit test signing CA"
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign")
  run(${_ssl} -x509 -keyout ${_signing}/other.key -out ${_signing}/other.pem -subj "/CN=ORQPort kit test other CA"
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign")
  run(${_ssl} -keyout ${_signing}/signer.key -out ${_signing}/signer.csr -subj "/CN=ORQPort kit test signer")
  file(WRITE ${_signing}/signer.ext
       "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n")
  run(${OPENSSL} x509 -req -in ${_signing}/signer.csr -CA ${_signing}/ca.pem -CAkey ${_signing}/ca.key
      -CAcreateserial -days 2 -extfile ${_signing}/signer.ext -out ${_signing}/signer.pem)
  # The signing settings from the environment, as a signing machine keeps its key out
  # of the build's cache.
  run(${CMAKE_COMMAND} -E env ORQ_SIGN_CERT=${_signing}/signer.pem ORQ_SIGN_KEY=${_signing}/signer.key
      ${CMAKE_COMMAND} --build ${BUILD_DIR} --target package)
  set(_zip ${BUILD_DIR}/packages/ORQPort-${VERSION}-win32.zip)
  set(_symbols_zip ${BUILD_DIR}/packages/ORQPort-${VERSION}-win32-symbols.zip)
  foreach(_z ${_zip} ${_symbols_zip})
    if(NOT EXISTS ${_z})
      message(FATAL_ERROR "no ${_z}")
    endif()
  endforeach()
  file(MAKE_DIRECTORY ${WORK}/symbols)
  foreach(_pair "${_zip}|${_kit}" "${_symbols_zip}|${WORK}/symbols")
    string(REPLACE "|" ";" _pair "${_pair}")
    list(GET _pair 0 _z)
    list(GET _pair 1 _into)
    execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${_z} WORKING_DIRECTORY ${_into} RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "cannot unpack ${_z}")
    endif()
  endforeach()
  # The symbols package holds the PDB and the DWARF file, and nothing else.
  file(GLOB_RECURSE _symbol_files RELATIVE ${WORK}/symbols ${WORK}/symbols/*)
  list(SORT _symbol_files)
  if(NOT _symbol_files STREQUAL "bin/ORQPort.debug;bin/ORQPort.pdb")
    message(FATAL_ERROR "the symbols package holds ${_symbol_files}, not bin/ORQPort.pdb and bin/ORQPort.debug")
  endif()
  foreach(_f bin/ORQPort.dll bin/orq.exe cmake/toolchain-i686-w64-mingw32.cmake lib/ORQPort.lib lib/libORQPort.dll.a lib/ORQPort.def
          include/ORQPort.h include/ORQPortVersion.h include/ORQPortAnswers.md lib/cmake/ORQPort/ORQPortConfig.cmake
          lib/cmake/ORQPort/ORQPortConfigVersion.cmake lib/cmake/ORQPort/ORQPortTargets.cmake
          lib/pkgconfig/orqport.pc examples/CMakeLists.txt examples/host.cpp README-Windows.md CHANGELOG.md
          licenses/ORQPort.txt licenses/OpenSSL.txt licenses/jsoncpp.txt licenses/cpp-httplib.txt
          licenses/GCC-runtime.txt licenses/mingw-w64-runtime.txt)
    if(NOT EXISTS ${_kit}/${_f})
      message(FATAL_ERROR "the zip holds no ${_f}")
    endif()
  endforeach()
  # What only the build needs stays out: the tests' programs, the numbered definition;
  # and the symbols, which have a package of their own.
  file(GLOB_RECURSE _all RELATIVE ${_kit} ${_kit}/*)
  foreach(_f IN LISTS _all)
    if(_f MATCHES "(test|gtest|gmock)|ORQPort-link\\.def$|\\.(pdb|debug)$")
      message(FATAL_ERROR "the zip holds ${_f}, which is no part of the kit")
    endif()
  endforeach()
  file(READ ${_kit}/licenses/OpenSSL.txt _openssl)
  if(NOT _openssl MATCHES "Apache License" OR NOT _openssl MATCHES "Version 2\\.0")
    message(FATAL_ERROR "licenses/OpenSSL.txt lacks the Apache License 2.0")
  endif()
  list(LENGTH _all _count)
  # The symbols go beside the DLL, where debuggers look for them.
  file(COPY ${WORK}/symbols/bin DESTINATION ${_kit})
  file(SIZE ${_zip} _zip_size)
  file(SIZE ${_symbols_zip} _symbols_zip_size)
  message(STATUS "kit: ${_zip} (${_zip_size} bytes) unpacked, ${_count} files, all a host team needs; "
                 "${_symbols_zip} (${_symbols_zip_size} bytes) unpacked over it")
elseif(STEP STREQUAL "signature")
  foreach(_binary bin/ORQPort.dll bin/orq.exe)
    execute_process(COMMAND ${OSSLSIGNCODE} verify -in ${_kit}/${_binary} -CAfile ${_signing}/ca.pem
                    RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
    if(NOT _rc EQUAL 0 OR NOT _out MATCHES "Signature verification: ok")
      message(FATAL_ERROR "${_binary} does not verify against the signing CA:\n${_out}\n${_err}")
    endif()
    execute_process(COMMAND ${OSSLSIGNCODE} verify -in ${_kit}/${_binary} -CAfile ${_signing}/other.pem
                    RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_QUIET)
    if(_rc EQUAL 0)
      message(FATAL_ERROR "${_binary} verifies against a CA that never signed it")
    endif()
    run(${OBJDUMP} -p ${_kit}/${_binary})
    string(REGEX MATCH "MajorImageVersion[ \t]+([0-9]+)\nMinorImageVersion[ \t]+([0-9]+)" _image "${RUN_OUTPUT}")
    if(NOT "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}" STREQUAL "${VERSION_MAJOR_MINOR}")
      message(FATAL_ERROR "${_binary} has the image version ${CMAKE_MATCH_1}.${CMAKE_MATCH_2}, "
                          "not ${VERSION_MAJOR_MINOR}")
    endif()
  endforeach()
  # Without a certificate the staged files stay as they are.
  set(_staged ${WORK}/unsigned/bin)
  file(REMOVE_RECURSE ${WORK}/unsigned)
  file(COPY ${BUILD_DIR}/module/ORQPort.dll DESTINATION ${_staged})
  file(SHA256 ${_staged}/ORQPort.dll _before)
  run(${CMAKE_COMMAND} -E env --unset=ORQ_SIGN_CERT --unset=ORQ_SIGN_KEY
      ${CMAKE_COMMAND} -DCPACK_TEMPORARY_INSTALL_DIRECTORY=${WORK}/unsigned -P ${SIGN_SCRIPT})
  file(SHA256 ${_staged}/ORQPort.dll _after)
  if(NOT _before STREQUAL _after)
    message(FATAL_ERROR "the DLL changed although no certificate was given")
  endif()
  message(STATUS "signature: ORQPort.dll and orq.exe signed, verified against the test CA only, "
                 "image version ${VERSION_MAJOR_MINOR}; unsigned without a certificate")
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
  # Every function by the PDB alone, as the DWARF file names it.
  execute_process(COMMAND bash ${SYMBOL_NAMES} ${_kit}/bin ${WORK}/symbol-names ${NM} ${SYMBOLIZER} ${CXXFILT}
                  RESULT_VARIABLE _rc OUTPUT_VARIABLE _names ERROR_VARIABLE _names_err)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "the PDB does not name the DLL's functions as the DWARF file does:\n${_names}${_names_err}")
  endif()
  message(STATUS "${_names}")
  run(${PDBUTIL} dump -modules ${_pdb})
  string(REGEX MATCHALL "Mod [0-9]+ \\|" _modules "${RUN_OUTPUT}")
  list(LENGTH _modules _modules)
  message(STATUS "PDB: ${_modules} modules")
  file(SIZE ${_dll} _dll_size)
  file(SIZE ${_pdb} _pdb_size)
  message(STATUS "symbols: ORQPort.dll ${_dll_size} bytes, ORQPort.pdb ${_pdb_size} bytes, "
                 "GUID {${_pdb_guid}} age ${_pdb_age} on both")
elseif(STEP STREQUAL "crash")
  # Wine's debugger prints the crashing thread's stack, reading the module's frames
  # through ORQPort.pdb beside the DLL (the DLL's CodeView record names no folder).
  file(COPY ${CRASH_HOST} DESTINATION ${_kit}/bin)
  get_filename_component(_host ${CRASH_HOST} NAME)
  execute_process(COMMAND ${EMULATOR} ${_host} WORKING_DIRECTORY ${_kit}/bin TIMEOUT 240
                  RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  set(_all "${_out}\n${_err}")
  string(FIND "${_all}" "Backtrace:" _at)
  if(_at EQUAL -1)
    message(FATAL_ERROR "no stack from the debugger (exit ${_rc}):\n${_all}")
  endif()
  # One frame a line ("=>0 0x004015b6 Function+0x6(...) [file:line] in module (0x...)");
  # brackets out of the way of CMake's lists.
  string(SUBSTRING "${_all}" ${_at} -1 _trace)
  string(REGEX REPLACE "[][]" "|" _trace "${_trace}")
  string(REGEX MATCHALL "\n *(=>)?[0-9]+ 0x[0-9a-f]+ [^\n]*" _frames "${_trace}")
  set(_module_frames 0)
  set(_state host)  # host (the handler), module, past (main and below)
  set(_report "")
  foreach(_frame IN LISTS _frames)
    string(STRIP "${_frame}" _frame)
    string(APPEND _report "  ${_frame}\n")
    string(REGEX MATCH " in ([a-z0-9_]+) \\(" _m "${_frame}")
    set(_in ${CMAKE_MATCH_1})
    # An unnamed frame shows the module and an offset only: "0x... in orqport (+0x...)".
    if(_frame MATCHES "^(=>)?[0-9]+ 0x[0-9a-f]+ in ")
      set(_named OFF)
    else()
      set(_named ON)
    endif()
    if(_in STREQUAL "orqport")
      if(NOT _state MATCHES "host|module")
        message(FATAL_ERROR "a module frame below the host's main:\n${_report}")
      endif()
      set(_state module)
      math(EXPR _module_frames "${_module_frames} + 1")
      if(NOT _named)
        message(FATAL_ERROR "a module frame without a name:\n${_report}")
      endif()
    elseif(_state STREQUAL "host" OR _state STREQUAL "module")
      # The handler above the module, the host's main below it: the host's own frames.
      if(NOT _in STREQUAL "crashhost" OR NOT _named)
        message(FATAL_ERROR "a host frame next to the module's without a name:\n${_report}")
      endif()
      if(_state STREQUAL "module")
        if(NOT _frame MATCHES "^[0-9]+ 0x[0-9a-f]+ main\\+")
          message(FATAL_ERROR "the frame below the module's is not the host's main:\n${_report}")
        endif()
        set(_state past)
      endif()
    endif()
  endforeach()
  # ORQInit's exchange fails and logs from below the session and the transport.
  if(NOT _state STREQUAL "past" OR _module_frames LESS 5 OR NOT _report MATCHES " ORQInit\\+")
    message(FATAL_ERROR "the stack does not lead from the handler through the module (ORQInit) "
                        "to the host's main:\n${_report}")
  endif()
  message(STATUS "crash: ${_module_frames} module frames, all named, between the host's handler and its main:\n${_report}")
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
elseif(STEP STREQUAL "import-target")
  # The package's imported target, as each kind of toolchain sees it: a project of no
  # language that says which compiler it would be, one configure per row.
  set(_project ${WORK}/import-target)
  file(MAKE_DIRECTORY ${_project})
  file(WRITE ${_project}/CMakeLists.txt [=[
cmake_minimum_required(VERSION 3.16)
project(ImportTarget LANGUAGES NONE)
if(AS STREQUAL "msvc")
  set(MSVC 1)
elseif(AS STREQUAL "clang-msvc")
  set(CMAKE_CXX_SIMULATE_ID MSVC)
elseif(AS STREQUAL "64-bit")
  set(CMAKE_SIZEOF_VOID_P 8)
endif()
find_package(ORQPort 1 REQUIRED CONFIG NO_DEFAULT_PATH PATHS ${KIT})
get_target_property(_configs ORQPort::ORQPort IMPORTED_CONFIGURATIONS)
foreach(_config IN LISTS _configs)
  get_target_property(_implib ORQPort::ORQPort IMPORTED_IMPLIB_${_config})
  get_target_property(_location ORQPort::ORQPort IMPORTED_LOCATION_${_config})
  message(STATUS "implib ${_implib} location ${_location}")
endforeach()
]=])
  # <what the project says it is>|<import library it must link>
  foreach(_row "msvc|ORQPort.lib" "clang-msvc|ORQPort.lib" "gnu|libORQPort.dll.a")
    string(REPLACE "|" ";" _parts "${_row}")
    list(GET _parts 0 _as)
    list(GET _parts 1 _expected)
    file(REMOVE_RECURSE ${_project}/build-${_as})
    run(${CMAKE_COMMAND} -S ${_project} -B ${_project}/build-${_as} -DAS=${_as} -DKIT=${_kit})
    if(NOT RUN_OUTPUT MATCHES "implib [^\n]*/lib/${_expected} location [^\n]*/bin/ORQPort\.dll")
      message(FATAL_ERROR "a ${_as} toolchain does not link through lib/${_expected}:\n${RUN_OUTPUT}")
    endif()
    string(REGEX MATCH "implib ([^ ]+) " _seen "${RUN_OUTPUT}")
    if(NOT EXISTS "${CMAKE_MATCH_1}")
      message(FATAL_ERROR "the ${_as} import library ${CMAKE_MATCH_1} is not in the kit")
    endif()
  endforeach()
  # A 64-bit project: the version file refuses the package, and says why and what to do.
  file(REMOVE_RECURSE ${_project}/build-64-bit)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${_project} -B ${_project}/build-64-bit -DAS=64-bit -DKIT=${_kit}
                  RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  string(REGEX REPLACE "[ \t\r\n]+" " " _said "${_out}${_err}")
  if(_rc EQUAL 0 OR NOT _said MATCHES "version: ${VERSION} \\(32bit\\)"
     OR NOT _said MATCHES "ORQPort is a 32-bit \\(x86\\) module .* error 193.*-A Win32")
    message(FATAL_ERROR "a 64-bit project is not told that the package is 32-bit only:\n${_out}\n${_err}")
  endif()
  message(STATUS "import target: ORQPort.lib for Microsoft's compiler and clang aimed at its ABI, "
                 "libORQPort.dll.a for GNU toolchains, a 64-bit project refused with the reason")
elseif(STEP STREQUAL "example")
  set(_build ${WORK}/example)
  run(${CMAKE_COMMAND} -S ${_kit}/examples -B ${_build} -G ${GENERATOR}
      -DCMAKE_TOOLCHAIN_FILE=${_kit}/cmake/toolchain-i686-w64-mingw32.cmake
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
  message(STATUS "example: built from the zip with its toolchain file and CMAKE_PREFIX_PATH; imports ${_imports}")
elseif(STEP STREQUAL "consumer")
  set(_obj ${WORK}/consumer-obj)
  set(_build ${WORK}/consumer)
  file(REMOVE_RECURSE ${_obj} ${_build})
  file(MAKE_DIRECTORY ${_obj})
  file(WRITE ${_obj}/kernel32.def "LIBRARY kernel32.dll\nEXPORTS\n    GetStdHandle@4\n    WriteFile@20\n"
                                  "    ExitProcess@4\n    LoadLibraryA@4\n    GetProcAddress@8\n")
  run(${DLLTOOL} -m i386 -k -d ${_obj}/kernel32.def -l ${_obj}/kernel32.lib)
  # The generator's own configurations: Debug, Release and RelWithDebInfo.
  run(${CMAKE_COMMAND} -S ${CONSUMER_SOURCE} -B ${_build} -G "Ninja Multi-Config"
      -DCMAKE_TOOLCHAIN_FILE=${CONSUMER_SOURCE}/ClangCl.cmake
      -DCLANG_CL=${CLANG_CL} -DLLD_LINK=${LLD_LINK} -DLLVM_LIB=${LLVM_LIB} -DLLVM_RC=${LLVM_RC} -DLLVM_MT=${LLVM_MT}
      -DCMAKE_PREFIX_PATH=${_kit} -DHOST_SOURCE=${HOST_SOURCE} -DKERNEL32_LIB=${_obj}/kernel32.lib)
  foreach(_config Debug Release)
    run(${CMAKE_COMMAND} --build ${_build} --config ${_config})
    foreach(_f orq-consumer.exe ORQPort.dll)
      if(NOT EXISTS ${_build}/${_config}/${_f})
        message(FATAL_ERROR "the ${_config} build left no ${_f} in ${_build}/${_config}")
      endif()
    endforeach()
    file(SHA256 ${_build}/${_config}/ORQPort.dll _copied)
    file(SHA256 ${_kit}/bin/ORQPort.dll _shipped)
    if(NOT _copied STREQUAL _shipped)
      message(FATAL_ERROR "the ${_config} post-build copy is not the kit's ORQPort.dll")
    endif()
    run(${OBJDUMP} -p ${_build}/${_config}/orq-consumer.exe)
    if(NOT RUN_OUTPUT MATCHES "DLL Name: ORQPort\\.dll")
      message(FATAL_ERROR "the ${_config} consumer does not import ORQPort.dll:\n${RUN_OUTPUT}")
    endif()
  endforeach()
  message(STATUS "consumer: Ninja Multi-Config with clang-cl and lld-link, Debug and Release, each with "
                 "the DLL copied beside it by $<TARGET_FILE:ORQPort::ORQPort>")
else()
  message(FATAL_ERROR "unknown STEP ${STEP}")
endif()
