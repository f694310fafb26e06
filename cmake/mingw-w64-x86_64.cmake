# Cross build for Windows x86-64 with Debian's MinGW-w64 (POSIX thread model,
# so std::thread and std::mutex work). Used by scripts/test-windows.sh; the
# executables are linked statically so they run under Wine without DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VELANTO_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VELANTO_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VELANTO_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${VELANTO_MINGW_TRIPLET}-windres)

# Extra prefixes (for example a staging folder with header-only packages) can
# be given as VELANTO_MINGW_EXTRA_ROOTS; nothing from the build host's /usr is
# searched, so no Linux header or library can leak into the Windows build.
set(CMAKE_FIND_ROOT_PATH /usr/${VELANTO_MINGW_TRIPLET} ${VELANTO_MINGW_EXTRA_ROOTS})
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELANTO_MINGW_EXTRA_ROOTS)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
