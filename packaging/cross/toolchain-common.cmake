# Cross build for a Debian architecture, on a Debian build machine:
# Debian's cross compilers (crossbuild-essential-<arch>), the target's
# libraries installed as <arch> multiarch packages where they co-install,
# and the -dev packages unpacked into a side root (packaging/cross/prepare),
# because some of them (Boost.Log's) cannot be installed beside the host's.
# The including file sets DEB_HOST_ARCH, DEB_HOST_GNU_TYPE and
# CMAKE_SYSTEM_PROCESSOR; the side root comes as -DCROSS_SIDE_ROOT=DIR.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${DEB_HOST_GNU_TYPE}-gcc)
set(CMAKE_CXX_COMPILER ${DEB_HOST_GNU_TYPE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${DEB_HOST_GNU_TYPE})

if(NOT CROSS_SIDE_ROOT)
  message(FATAL_ERROR "cross build: -DCROSS_SIDE_ROOT=<dir> (made by packaging/cross/prepare)")
endif()
# Libraries, headers and package configurations come from the side root;
# programs (protoc above all) are the build machine's own.
set(CMAKE_FIND_ROOT_PATH ${CROSS_SIDE_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The linker finds the libraries' own dependencies (ICU below Boost.Regex,
# for one) in the side root as well.
foreach(dir ${CROSS_SIDE_ROOT}/usr/lib/${DEB_HOST_GNU_TYPE} ${CROSS_SIDE_ROOT}/lib/${DEB_HOST_GNU_TYPE})
  string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,-rpath-link,${dir}")
  string(APPEND CMAKE_SHARED_LINKER_FLAGS_INIT " -Wl,-rpath-link,${dir}")
endforeach()
# The build machine's protoc generates the code; it is the same protobuf
# release as the target's library.
set(Protobuf_PROTOC_EXECUTABLE /usr/bin/protoc CACHE FILEPATH "protoc of the build machine")

# ctest runs the target's test programs under qemu-user, with the side root
# as the prefix where it finds the target's loader and libraries.
set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_USER} -L ${CROSS_SIDE_ROOT})

# try_compile projects read this file again: hand them the side root.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CROSS_SIDE_ROOT)
