# Runs doxygen with the API reference's own settings over a header with an
# undocumented export, and passes only if that fails the run and names it.
#   cmake -DDOXYGEN=<doxygen> -DDOXYFILE=<the reference's Doxyfile>
#         -DHEADER=<undocumented.h> -DWORK=<dir> -P check_undocumented.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(WRITE ${WORK}/Doxyfile "@INCLUDE = ${DOXYFILE}\nINPUT = ${HEADER}\nOUTPUT_DIRECTORY = ${WORK}\n")
execute_process(COMMAND ${DOXYGEN} ${WORK}/Doxyfile RESULT_VARIABLE rc OUTPUT_VARIABLE out
  ERROR_VARIABLE err)
if(rc EQUAL 0)
  message(FATAL_ERROR "doxygen accepted an undocumented export:\n${out}\n${err}")
endif()
if(NOT err MATCHES "HmUndocumented[^\n]* is not documented")
  message(FATAL_ERROR "doxygen failed, but not on the undocumented export:\n${out}\n${err}")
endif()
if(err MATCHES "HmDocumented[^\n]* is not documented")
  message(FATAL_ERROR "doxygen also refused the documented export:\n${err}")
endif()
message(STATUS "the undocumented export fails the reference's build:\n${err}")
