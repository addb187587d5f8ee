# Installs a build tree, stripped, and checks that the install holds exactly
# the files of a list (packages/tree.cmake) and that the stripped library
# kept no debug sections or symbols.
#   cmake -DBUILD=<build tree> -DPREFIX=<install prefix> -DLIST=<file list>
#         -DCONFIG=<build type, lower case> -DVERSION=<x.y.z>
#         -DLIBRARY=<the library, relative to PREFIX> -DOBJDUMP=<objdump> -P ...
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/packages/tree.cmake)
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX} --strip
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install --strip failed:\n${out}\n${err}")
endif()

hmem_check_tree(${PREFIX} ${LIST})
hmem_check_stripped(${OBJDUMP} ${PREFIX} ${LIBRARY})
file(SIZE ${PREFIX}/${LIBRARY} size)
message(STATUS "the install holds the ${LIBRARY} (${size} bytes, stripped) and its files")
