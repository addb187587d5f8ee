# Cross-compiling for 32-bit Windows with mingw-w64; tests run under 32-bit
# Wine.
set(CMAKE_SYSTEM_PROCESSOR x86)
set(HMEM_MINGW_PREFIX i686-w64-mingw32)
set(HMEM_WINE_LOADER --wine32)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw-w64.cmake)
