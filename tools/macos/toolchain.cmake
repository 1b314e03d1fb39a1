# Cross-compiles the project for macOS x86-64, 10.9 and later, from Debian:
# Debian's clang 14 and lld (ld64.lld) with the kit tools/macos/kit.py
# assembles (Apple's C headers and libSystem stub, libc++ headers with
# Apple's availability markings on, a libc++ stub). tools/macos.sh uses it:
#
#   cmake -S . -B build/x -G Ninja --toolchain tools/macos/toolchain.cmake \
#         -DPython_EXECUTABLE=<a CPython here> -DPython_INCLUDE_DIR=<its headers, as a Mac sees them>
#
# (FindPython names the modules plain <name>.so when cross-compiling;
# tools/macos.sh gives them macOS CPython's suffix.)
#
# The kit is looked for in build/macos/kit unless KELVOR_MACOS_KIT names it.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

if(NOT KELVOR_MACOS_KIT)
  if(DEFINED ENV{KELVOR_MACOS_KIT})
    set(KELVOR_MACOS_KIT "$ENV{KELVOR_MACOS_KIT}")
  else()
    get_filename_component(KELVOR_MACOS_KIT "${CMAKE_CURRENT_LIST_DIR}/../../build/macos/kit" ABSOLUTE)
  endif()
endif()
if(NOT EXISTS "${KELVOR_MACOS_KIT}/sdk/usr/lib/libSystem.tbd")
  message(FATAL_ERROR "no macOS kit in ${KELVOR_MACOS_KIT}: run tools/macos.sh, which makes it")
endif()
# try_compile projects read this file again; they find the kit through here.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KELVOR_MACOS_KIT)

set(CMAKE_OSX_ARCHITECTURES x86_64 CACHE STRING "")
set(CMAKE_OSX_DEPLOYMENT_TARGET 10.9 CACHE STRING "")
set(CMAKE_OSX_SYSROOT "${KELVOR_MACOS_KIT}/sdk" CACHE PATH "")

set(CMAKE_C_COMPILER clang-14)
set(CMAKE_CXX_COMPILER clang++-14)
set(CMAKE_C_COMPILER_TARGET x86_64-apple-macos10.9)
set(CMAKE_CXX_COMPILER_TARGET x86_64-apple-macos10.9)
set(CMAKE_AR llvm-ar-14)
set(CMAKE_RANLIB llvm-ranlib-14)
set(CMAKE_INSTALL_NAME_TOOL llvm-install-name-tool-14)

# libc++, from the kit's headers rather than Debian's (clang would take those from next to
# itself); an API newer than 10.9 is an error, not a warning.
set(CMAKE_CXX_FLAGS_INIT "-stdlib=libc++ -nostdinc++ -isystem ${KELVOR_MACOS_KIT}/libcxx/include/c++/v1 -Werror=unguarded-availability")
set(CMAKE_C_FLAGS_INIT "-Werror=unguarded-availability")
# clang links with the compile flags too, where -nostdinc++ means nothing.
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-fuse-ld=lld -Wno-unused-command-line-argument")
endforeach()
# Nothing built here can run here.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(CMAKE_FIND_ROOT_PATH "${KELVOR_MACOS_KIT}/sdk")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
