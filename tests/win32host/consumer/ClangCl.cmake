# clang-cl and lld-link for 32-bit Windows, standing in for Visual Studio's compiler and
# linker. Without a Microsoft SDK nothing links the C runtime or the SDK's libraries:
# the compiler checks build static libraries, and no standard libraries are named.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR X86)
set(CMAKE_CXX_COMPILER ${CLANG_CL})
set(CMAKE_CXX_COMPILER_TARGET i686-pc-windows-msvc)
set(CMAKE_LINKER ${LLD_LINK})
set(CMAKE_AR ${LLVM_LIB})
set(CMAKE_RC_COMPILER ${LLVM_RC})
set(CMAKE_MT ${LLVM_MT})
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_CXX_STANDARD_LIBRARIES "" CACHE STRING "" FORCE)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CLANG_CL LLD_LINK LLVM_LIB LLVM_RC LLVM_MT)
