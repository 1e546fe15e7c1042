# Cross build for 64-bit ARM Linux (routers and boards) with Debian's cross compiler
# (g++-aarch64-linux-gnu) and the arm64 packages of the libraries (multiarch), as
# `make router` uses it:
#   cmake -S . -B build-router -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake ...
# Programs built for the target run on this machine through qemu-aarch64 (qemu-user), which is
# how CTest runs the tests of such a build.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(TAVEX_TARGET_TRIPLET aarch64-linux-gnu)

set(CMAKE_C_COMPILER ${TAVEX_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TAVEX_TARGET_TRIPLET}-g++)
# Libraries and headers of the target: /usr/lib/aarch64-linux-gnu and /usr/include, never the
# build machine's own /usr/lib/x86_64-linux-gnu.
set(CMAKE_LIBRARY_ARCHITECTURE ${TAVEX_TARGET_TRIPLET})
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${TAVEX_TARGET_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

find_program(TAVEX_QEMU qemu-aarch64)
if(TAVEX_QEMU)
  # -L: where a dynamically linked test program finds the target's loader and C library.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TAVEX_QEMU} -L /usr/${TAVEX_TARGET_TRIPLET})
endif()
