# Cross build for 64-bit Windows with Debian's MinGW-w64 (posix threads: the
# C++ threads, mutexes and condition variables of the standard library),
# linked statically so the programs need no MinGW runtime DLL. CTest runs the
# cross-built tests through wine.
#
#   cmake -S . -B build-windows -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-w64.cmake \
#         -DCMAKE_PREFIX_PATH=$(scripts/windows-deps.sh --print-prefix)
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TROVA_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TROVA_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TROVA_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${TROVA_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${TROVA_MINGW_TRIPLET}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${TROVA_MINGW_TRIPLET}-gcc-ranlib-posix CACHE FILEPATH "")

# Libraries and headers come from the MinGW sysroot and the cross-built
# dependencies (CMAKE_PREFIX_PATH), never from this Linux machine.
# The dependencies' prefix is a root of its own, so that its lib/ and
# include/ are found under the ONLY modes below.
set(CMAKE_FIND_ROOT_PATH /usr/${TROVA_MINGW_TRIPLET} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# A DLL too takes the C++ and thread runtimes in, or it needs
# libwinpthread-1.dll beside it.
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Windows 10 and Server 2016 or later.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX
                        WIN32_LEAN_AND_MEAN)

find_program(TROVA_WINE NAMES wine64 wine)
if(TROVA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TROVA_WINE})
endif()
