# 64-bit ARM boards (Debian arm64).
set(DEB_HOST_ARCH arm64)
set(DEB_HOST_GNU_TYPE aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(QEMU_USER qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-common.cmake)
