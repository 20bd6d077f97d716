# 32-bit ARM boards, hard-float (Debian armhf).
set(DEB_HOST_ARCH armhf)
set(DEB_HOST_GNU_TYPE arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(QEMU_USER qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-common.cmake)
# GCC notes on every std::pair<..., double> that the parameter passing of
# such types changed in GCC 7; all of our code is built with one compiler.
string(APPEND CMAKE_CXX_FLAGS_INIT " -Wno-psabi")
# 64-bit file offsets on this 32-bit target: uploads and downloads beyond
# 2 GiB, and off_t matches the loff_t of copy_file_range.
string(APPEND CMAKE_CXX_FLAGS_INIT " -D_FILE_OFFSET_BITS=64")
