# The Linux wheels' compiler: zig's clang for x86_64-linux-gnu.2.17, with
# libc++ linked into each module, so that the modules need nothing newer than
# glibc 2.17 and no libstdc++ (manylinux2014), built on any x86-64 Linux.
# tools/linux.sh makes the kit this reads (zig from the ziglang wheel, the
# compiler wrappers, the rethrow shim) and passes it:
#
#   cmake -S . -B build/x -DCMAKE_TOOLCHAIN_FILE=tools/linux/toolchain.cmake -DKELVOR_LINUX_KIT=<kit>
#
# Not a cross-build as far as CMake can tell: the host runs what this
# compiler makes, and the interpreter is asked what it is as in any build.
if(NOT KELVOR_LINUX_KIT AND DEFINED ENV{KELVOR_LINUX_KIT})
  set(KELVOR_LINUX_KIT "$ENV{KELVOR_LINUX_KIT}")
endif()
if(NOT EXISTS "${KELVOR_LINUX_KIT}/bin/c++")
  message(FATAL_ERROR "no Linux kit in '${KELVOR_LINUX_KIT}': run tools/linux.sh kit, which makes it and prints its path")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KELVOR_LINUX_KIT)

set(CMAKE_C_COMPILER "${KELVOR_LINUX_KIT}/bin/cc")
set(CMAKE_CXX_COMPILER "${KELVOR_LINUX_KIT}/bin/c++")
# The unwinder from libgcc_s (which every glibc system has) rather than the
# copy of LLVM's zig would link in: glibc's thread exit unwinds with
# libgcc_s, and a C++ runtime that reads its frames with another unwinder
# crashes there. tools/linux/rethrow.c says why the shim is needed too.
set(CMAKE_CXX_STANDARD_LIBRARIES_INIT "${KELVOR_LINUX_KIT}/rethrow.o ${KELVOR_LINUX_KIT}/lib/libgcc_s.so.1")
# No C++20 modules here; CMake would otherwise look for clang-scan-deps,
# which zig does not provide.
set(CMAKE_CXX_SCAN_FOR_MODULES OFF)
