# Cross build for 64-bit ARM Linux (routers and boards), as `make router` uses it:
#   cmake -S . -B build-router -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake ...
# Needs g++-aarch64-linux-gnu, the arm64 libraries and qemu-user (install-deps --router).
set(TAVEX_TARGET_TRIPLET aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(TAVEX_QEMU_NAME qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/DebianCross.cmake)
