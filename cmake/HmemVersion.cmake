# The project's version (project() in the top CMakeLists.txt) is the one
# source of every version the build writes: hmem_version.h (HMEM_VERSION_*),
# the shared library's file name and SONAME, the .pc file, the CMake
# package's version file, the DLL's version resource and the packages.
if(PROJECT_VERSION_MINOR GREATER 99 OR PROJECT_VERSION_PATCH GREATER 99)
  message(FATAL_ERROR "HMEM_VERSION gives the minor and patch versions two digits each")
endif()

# Generated public headers; the build and the install read them beside
# include/.
set(HMEM_GENERATED_INCLUDE_DIR ${PROJECT_BINARY_DIR}/include)
configure_file(${PROJECT_SOURCE_DIR}/include/hmem_version.h.in
  ${HMEM_GENERATED_INCLUDE_DIR}/hmem_version.h @ONLY)

# The date the generated documents carry (man pages, the Debian change
# log): SOURCE_DATE_EPOCH when set, otherwise the time of the last commit,
# so two builds of one tree write the same files (Debian's Multi-Arch: same
# packages must be identical across architectures). string(TIMESTAMP) reads
# SOURCE_DATE_EPOCH from the environment.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE commit_time
      OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc ERROR_QUIET)
    if(rc EQUAL 0 AND commit_time MATCHES "^[0-9]+$")
      set(ENV{SOURCE_DATE_EPOCH} ${commit_time})
    endif()
  endif()
endif()
string(TIMESTAMP HMEM_SOURCE_DATE_EPOCH "%s" UTC)
