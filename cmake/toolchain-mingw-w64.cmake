# What both Windows toolchains share: cross-compiling with mingw-w64 for
# HMEM_MINGW_PREFIX (i686-w64-mingw32 or x86_64-w64-mingw32). The -posix
# compilers carry the standard thread library that GoogleTest needs.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${HMEM_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${HMEM_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${HMEM_MINGW_PREFIX}-windres)
set(CMAKE_OBJDUMP ${HMEM_MINGW_PREFIX}-objdump CACHE FILEPATH "objdump for PE files")
set(CMAKE_STRIP ${HMEM_MINGW_PREFIX}-strip CACHE FILEPATH "strip for PE files")

set(CMAKE_FIND_ROOT_PATH /usr/${HMEM_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# The runtime is linked in, so the DLL and the tests import only system DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

# Tests and the example run under Wine, in a prefix inside the build tree,
# with the loader for the target's word size.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${HMEM_WINE_LOADER})
