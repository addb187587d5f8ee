# Cross-compiling for 64-bit Windows with mingw-w64; tests run under 64-bit
# Wine (wine64).
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(HMEM_MINGW_PREFIX x86_64-w64-mingw32)
set(HMEM_WINE_LOADER --wine64)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw-w64.cmake)
