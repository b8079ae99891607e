# Cross-build for 64-bit Windows with Debian's MinGW-w64, posix threads
# variant (std::thread needs it). Used by scripts/test-windows:
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(SHN_MINGW_TRIPLET x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${SHN_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${SHN_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${SHN_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${SHN_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# GCC keeps the 64-bit Windows stack 16-byte aligned only, yet spills
# 32- and 64-byte vectors with aligned moves; the assembler turns those
# into unaligned ones, so the AVX levels of the primitives do not fault.
set(CMAKE_C_FLAGS_INIT "-Wa,-muse-unaligned-vector-move")
set(CMAKE_CXX_FLAGS_INIT "-Wa,-muse-unaligned-vector-move")

# The GCC runtime, libstdc++ and winpthread are linked statically: the
# programs and DLLs need no DLL beyond the system's.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# A DLL exports its own symbols, never those of the static runtime.
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -Wl,--exclude-libs,libgcc.a:libgcc_eh.a:libstdc++.a:libwinpthread.a:libpthread.a:libmingwex.a:libmingw32.a:libmoldname.a")
