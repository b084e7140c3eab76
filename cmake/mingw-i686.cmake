# Cross build for 32-bit Windows (i686) with MinGW-w64 (Debian: g++-mingw-w64-i686):
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

# The posix thread model, whatever the system's default: GoogleTest needs
# std::mutex, which GCC 12 has there only. Linked with -static, its threading
# library goes into each executable, which then needs Windows' own DLLs only.
set(INIREG_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${INIREG_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${INIREG_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${INIREG_MINGW_PREFIX}-windres)

# Headers and libraries come from the MinGW tree only; programs from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${INIREG_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
