# Cross-building the Windows executable with Debian's mingw-w64 (posix thread model).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(_host x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_host}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_host}-g++-posix)
set(CMAKE_RC_COMPILER ${_host}-windres)
set(CMAKE_AR ${_host}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${_host}-ranlib CACHE FILEPATH "")

# The libraries built by scripts/build-windows-deps, then the toolchain's own.
set(OSTREL_WINDEPS_PREFIX "" CACHE PATH "Prefix of the Windows libraries")
set(CMAKE_FIND_ROOT_PATH ${OSTREL_WINDEPS_PREFIX} /usr/${_host})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The try_compile projects (find_package(Threads) runs one) read this file again without the
# prefix; the environment they share with the configuration must keep the prefix's folder.
if(OSTREL_WINDEPS_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR}
      "${OSTREL_WINDEPS_PREFIX}/lib/pkgconfig:/usr/${_host}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()
