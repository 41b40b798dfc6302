# Cross-builds the Windows program with Debian's MinGW-w64 (GCC 12) against
# the private sysroot that scripts/windows makes (VB_MINGW_SYSROOT).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# The posix-threads flavour by its full name: the plain x86_64-w64-mingw32-g++
# is the win32 flavour, whose libstdc++ has no std::thread, std::mutex or
# std::promise.
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(NOT VB_MINGW_SYSROOT)
  set(VB_MINGW_SYSROOT "$ENV{VB_MINGW_SYSROOT}")
endif()
if(NOT VB_MINGW_SYSROOT)
  message(FATAL_ERROR "Set VB_MINGW_SYSROOT to the sysroot scripts/windows makes")
endif()
# try_compile projects read this file again and need the same sysroot.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VB_MINGW_SYSROOT)

# Libraries, headers and packages come only from the sysroot and the
# toolchain's own; programs (pkg-config, python) from the host.
set(CMAKE_FIND_ROOT_PATH "${VB_MINGW_SYSROOT}" /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Boost is header-only here; its folder in the sysroot links to Debian's
# headers, so that /usr/include (glibc's headers) never reaches the compiler,
# and the host's BoostConfig (built for Linux) is never read.
set(Boost_NO_BOOST_CMAKE ON)
set(BOOST_INCLUDEDIR "${VB_MINGW_SYSROOT}/include")
set(ENV{PKG_CONFIG_LIBDIR} "${VB_MINGW_SYSROOT}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# libstdc++, libgcc and winpthread linked in: the .exe needs no DLL beyond
# Windows' own, so it runs from a zip.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# ctest and gtest_discover_tests run the cross-built tests through Wine, each
# run in a Wine prefix and a network namespace of its own.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine;/usr/lib/wine/wine64")
