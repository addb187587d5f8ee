# Tidies the man pages doxygen wrote, so each reads as a section-3 page:
#   cmake -DFROM=<doxygen's man3> -DTO=<dir> -DGZ_TO=<dir> -DGZIP=<gzip>
#         -DHEADERS=<a.h|b.h|...> -P man_pages.cmake
# - NAME says what the page is about once: an export's page is the group
#   "HmNewHandle: make a handle ...", whose title doxygen repeats after the
#   name; a family's page carries its brief a second time.
# - An export's SYNOPSIS starts with the header that declares it.
# - The empty "Detailed Description" of an export's page goes.
# GZ_TO receives each page compressed as Debian ships them (gzip -9n: no
# name or time inside, so the same page compresses to the same bytes).
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${TO} ${GZ_TO})
file(MAKE_DIRECTORY ${TO} ${GZ_TO})

# Which header declares each export.
string(REPLACE "|" ";" headers "${HEADERS}")
foreach(header IN LISTS headers)
  get_filename_component(header_name ${header} NAME)
  file(STRINGS ${header} declarations REGEX "^HMEM_API ")
  foreach(line IN LISTS declarations)
    if(line MATCHES "[ (]([A-Za-z0-9_]+)\\)?\\(")
      set(header_of_${CMAKE_MATCH_1} ${header_name})
    endif()
  endforeach()
endforeach()

file(GLOB pages RELATIVE ${FROM} ${FROM}/*.3)
if(NOT pages)
  message(FATAL_ERROR "doxygen wrote no man pages in ${FROM}")
endif()
foreach(page IN LISTS pages)
  file(READ ${FROM}/${page} text)
  string(REGEX REPLACE "(\n\\.SH NAME\n)([A-Za-z0-9_]+) \\\\- [A-Za-z0-9_]+: " "\\1\\2 \\\\- "
    text "${text}")
  string(REGEX REPLACE "(\n\\.SH NAME\n[^\n]*\n)\\.PP\n \\\\- [^\n]*\n" "\\1" text "${text}")
  string(REGEX REPLACE "\\.3$" "" name ${page})
  if(DEFINED header_of_${name})
    string(REPLACE "." "\\&." header "${header_of_${name}}")
    string(REPLACE "\n.SH SYNOPSIS\n.br\n.PP\n"
      "\n.SH SYNOPSIS\n.br\n.PP\n\\fC#include <${header}>\\fP\n.br\n" text "${text}")
    string(REGEX REPLACE "\n\\.SH \"Detailed Description\"\n\\.PP *\n+\\.SH" "\n.SH" text "${text}")
  endif()
  file(WRITE ${TO}/${page} "${text}")
  execute_process(COMMAND ${GZIP} -9n -c ${TO}/${page} OUTPUT_FILE ${GZ_TO}/${page}.gz
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${GZIP} failed on ${page}")
  endif()
endforeach()
