# Cross build for 64-bit Arm Linux with Debian's cross compiler (package g++-aarch64-linux-gnu).
# Libraries for arm64 come from Debian's multiarch packages (dpkg --add-architecture arm64), which
# install into /usr/lib/aarch64-linux-gnu: GoogleTest from libgtest-dev:arm64. Programs found at
# configure time (gzip, the emulator) are the build machine's own.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# Look for libraries, headers and packages only where arm64 ones are (the cross compiler's own
# tree and the multiarch directories), never in the build machine's /usr/lib/x86_64-linux-gnu.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
