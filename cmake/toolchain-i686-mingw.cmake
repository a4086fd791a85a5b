# SPDX-License-Identifier: BSD-2-Clause
# Cross build for 32-bit Windows with Debian's MinGW-w64. The -posix
# compilers: the -win32 thread model has no std::mutex, which GoogleTest
# needs. Test programs run under wine through cmake/wine-run.sh.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(ZEPH_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${ZEPH_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZEPH_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${ZEPH_MINGW_PREFIX}-windres)
set(CMAKE_OBJDUMP ${ZEPH_MINGW_PREFIX}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${ZEPH_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every program the build runs (tests, test discovery) goes through wine,
# with a prefix of its own inside the build tree.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine-run.sh;${CMAKE_BINARY_DIR}/wineprefix")

# The DLL may assume SSE2, which every processor that runs a current
# Windows has, and nothing beyond it. Hosts guarantee only 4-byte stack
# alignment, so functions realign where they keep SSE values on the stack.
set(CMAKE_C_FLAGS_INIT "-msse2 -mstackrealign")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mstackrealign")
