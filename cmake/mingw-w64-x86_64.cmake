# Cross-builds the Windows program on Linux with mingw-w64 (64-bit, posix
# thread model, so std::thread and friends work as on the other platforms).
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TESSAMOR_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TESSAMOR_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TESSAMOR_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TESSAMOR_MINGW_TRIPLE}-windres)

# Libraries and packages come from the mingw sysroot or from prefixes built
# with this same file, never from the Linux host: a host GTest config would
# be found first otherwise and fail only at link time. A prefix passed in
# CMAKE_PREFIX_PATH is trusted as a root of its own.
set(CMAKE_FIND_ROOT_PATH /usr/${TESSAMOR_MINGW_TRIPLE} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The .exe must start on a bare Windows: no libstdc++, libgcc or
# winpthread DLL beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Tests of the built programs run through wine when it is there.
find_program(TESSAMOR_WINE NAMES wine wine64)
if(TESSAMOR_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TESSAMOR_WINE})
endif()
# Listing the tests of a cross-built test program needs the emulator; do it
# when the tests run, so that building never needs wine.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
