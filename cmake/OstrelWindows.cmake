# The Windows build (cross-built with mingw-w64, see cmake/windows-x86_64.cmake): one static
# executable, tests run under Wine.
set(OSTREL_PLATFORM windows)

# pkg-config answers from the Windows libraries only (and the toolchain's zlib).
set(ENV{PKG_CONFIG_LIBDIR}
    "${OSTREL_WINDEPS_PREFIX}/lib/pkgconfig:/usr/x86_64-w64-mingw32/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Folders that only the Linux build has: the Windows copy is driven from there.
set(OSTREL_LINUX_ONLY_DIRS tests/integration tests/e2e tests/e2e-ui tests/devservice)

# Windows 10 and later; wide-character APIs; the libraries are linked statically.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX
                        WIN32_LEAN_AND_MEAN SODIUM_STATIC UTF8PROC_STATIC CURL_STATICLIB)
# -Wl,--allow-multiple-definition: GCC 12 defines std::type_info::operator== in two objects
# under C++23 when linking statically (GCC bug 110572).
add_link_options(-static -static-libgcc -static-libstdc++ -Wl,--allow-multiple-definition)
# The system's import libraries, after every static library on each link line; before them
# OpenSSL and zlib once more, which the static curl, libzip and cpp-httplib need after themselves
# (their imported targets do not carry them).
set(OSTREL_WINDOWS_SYSTEM_LIBS
    ${OSTREL_WINDEPS_PREFIX}/lib/libssl.a ${OSTREL_WINDEPS_PREFIX}/lib/libcrypto.a -lz
    -lws2_32 -liphlpapi -lcrypt32 -lbcrypt -lwintrust -ladvapi32 -luser32 -lgdi32 -lshell32
    -lole32 -loleaut32 -luuid -lshlwapi -lversion -lsecur32 -lncrypt -ldbghelp)
string(JOIN " " _libs ${OSTREL_WINDOWS_SYSTEM_LIBS})
set(CMAKE_C_STANDARD_LIBRARIES "${CMAKE_C_STANDARD_LIBRARIES} ${_libs}")
set(CMAKE_CXX_STANDARD_LIBRARIES "${CMAKE_CXX_STANDARD_LIBRARIES} ${_libs}")

# Tests run under Wine, in a prefix of the build's own (made by `make test-windows`).
find_program(OSTREL_WINE wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(OSTREL_WINE)
  set(OSTREL_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      ${CMAKE_COMMAND} -E env WINEPREFIX=${OSTREL_WINEPREFIX} WINEDEBUG=-all ${OSTREL_WINE})
endif()
