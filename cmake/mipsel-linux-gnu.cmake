# Cross build for 32-bit little-endian MIPS Linux (many routers' SoCs), as
# `make router ROUTER_ARCH=mipsel-linux-gnu` uses it.
# Needs g++-mipsel-linux-gnu, the mipsel libraries and qemu-user (install-deps --router
# mipsel-linux-gnu). The mipsel libraries must be the same Debian version as this machine's own
# (multiarch): see CONTRIBUTING.md.
set(TAVEX_TARGET_TRIPLET mipsel-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(TAVEX_QEMU_NAME qemu-mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/DebianCross.cmake)
