# The body of every toolchain file here: a cross build with Debian's cross compiler for
# TAVEX_TARGET_TRIPLET (g++-<triplet>) and the target's libraries installed as Debian packages
# of its architecture (multiarch: /usr/lib/<triplet>, headers in /usr/include). Programs built
# for the target run on this machine through qemu-user, which is how CTest runs the tests of such
# a build. The including file sets TAVEX_TARGET_TRIPLET, CMAKE_SYSTEM_PROCESSOR and TAVEX_QEMU_NAME.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${TAVEX_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TAVEX_TARGET_TRIPLET}-g++)
# Libraries and headers of the target, never the build machine's own /usr/lib/<its triplet>.
set(CMAKE_LIBRARY_ARCHITECTURE ${TAVEX_TARGET_TRIPLET})
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${TAVEX_TARGET_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

find_program(TAVEX_QEMU ${TAVEX_QEMU_NAME})
if(TAVEX_QEMU)
  # -L: where a dynamically linked test program finds the target's loader and C library.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TAVEX_QEMU} -L /usr/${TAVEX_TARGET_TRIPLET})
endif()
