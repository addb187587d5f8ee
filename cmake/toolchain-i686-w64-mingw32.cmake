# Cross-compiling for 32-bit Windows with mingw-w64. The -posix compilers
# carry the standard thread library that GoogleTest needs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(HMEM_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${HMEM_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${HMEM_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${HMEM_MINGW_PREFIX}-windres)
set(CMAKE_OBJDUMP ${HMEM_MINGW_PREFIX}-objdump CACHE FILEPATH "objdump for PE files")

set(CMAKE_FIND_ROOT_PATH /usr/${HMEM_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# The runtime is linked in, so the DLL and the tests import only system DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

# Tests and the example run under Wine, in a prefix inside the build tree.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
