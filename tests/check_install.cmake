# Installs a build tree, stripped, and checks that the install holds exactly
# the expected files and that the stripped library kept no debug sections.
#   cmake -DBUILD=<build tree> -DPREFIX=<install prefix> -DEXPECTED=<a|b|...>
#         -DLIBRARY=<the library, relative to PREFIX> -DOBJDUMP=<objdump> -P ...
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX} --strip
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install --strip failed:\n${out}\n${err}")
endif()

string(REPLACE "|" ";" expected "${EXPECTED}")
file(GLOB_RECURSE actual LIST_DIRECTORIES false RELATIVE ${PREFIX} ${PREFIX}/*)
list(SORT expected)
list(SORT actual)
if(NOT actual STREQUAL expected)
  set(extra ${actual})
  list(REMOVE_ITEM extra ${expected})
  set(missing ${expected})
  list(REMOVE_ITEM missing ${actual})
  message(FATAL_ERROR "install tree differs\n  not expected: ${extra}\n  missing: ${missing}")
endif()

execute_process(COMMAND ${OBJDUMP} -h ${PREFIX}/${LIBRARY} OUTPUT_VARIABLE sections
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR sections MATCHES "\\.debug_")
  message(FATAL_ERROR "${LIBRARY} is not stripped:\n${sections}")
endif()
file(SIZE ${PREFIX}/${LIBRARY} size)
message(STATUS "the install holds the ${LIBRARY} (${size} bytes, stripped) and its files")
