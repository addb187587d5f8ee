# Checks packages as a user receives them. Each, unpacked into an empty
# directory, holds exactly the files of its list (tree.cmake), its binaries
# stripped; and every version in them is the project's: the header's
# macros, the .pc file, the CMake package's version file, and the shared
# library's file name and SONAME or the DLL's version resource.
#   cmake -DPACKAGES=<file>=<list>|... -DWORK=<dir> -DVERSION=<x.y.z>
#         -DCONFIG=<build type, lower case> [-DMULTIARCH=<dir>]
#         -DOBJDUMP=<objdump> -DLIBRARY=<the library, in the tree>
#         [-DVERSION_PROGRAM=<version_test.exe> -DEMULATOR=<a|b|...>]
#         -P check_package.cmake
# An archive unpacks to one folder named after it, whose contents are
# listed; a .deb unpacks to the root it installs into. Afterwards
# WORK/tree holds all the packages unpacked together, for the tests that
# build programs against them.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/tree.cmake)
string(REGEX MATCH "^[0-9]+" SOVERSION "${VERSION}")
file(REMOVE_RECURSE ${WORK})
set(tree ${WORK}/tree)
file(MAKE_DIRECTORY ${tree})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

# Unpacks package into the empty directory into; sets `root` to the top of
# what it holds.
function(unpack package into)
  file(MAKE_DIRECTORY ${into})
  get_filename_component(name ${package} NAME)
  if(name MATCHES "\\.deb$")
    run(dpkg-deb --extract ${package} ${into})
    set(root ${into} PARENT_SCOPE)
    return()
  endif()
  run(${CMAKE_COMMAND} -E chdir ${into} ${CMAKE_COMMAND} -E tar xf ${package})
  string(REGEX REPLACE "\\.(tar\\.gz|zip)$" "" folder ${name})
  file(GLOB top RELATIVE ${into} ${into}/*)
  if(NOT top STREQUAL folder)
    message(FATAL_ERROR "${name} unpacks to \"${top}\", not to one folder ${folder}")
  endif()
  set(root ${into}/${folder} PARENT_SCOPE)
endfunction()

string(REPLACE "|" ";" packages "${PACKAGES}")
foreach(entry IN LISTS packages)
  string(REGEX MATCH "^([^=]+)=(.+)$" _ "${entry}")
  set(package ${CMAKE_MATCH_1})
  set(list_file ${CMAKE_MATCH_2})
  get_filename_component(name ${package} NAME)
  unpack(${package} ${WORK}/each/${name})
  hmem_check_tree(${root} ${list_file})
  file(GLOB_RECURSE files LIST_DIRECTORIES false ${root}/*)
  list(LENGTH files count)
  file(SIZE ${package} size)
  message(STATUS "${name}: ${size} bytes, ${count} files, as ${list_file} lists them")
  # All of them together, as they are installed.
  if(name MATCHES "\\.deb$")
    run(dpkg-deb --extract ${package} ${tree})
  else()
    file(REMOVE_RECURSE ${tree})
    file(RENAME ${root} ${tree})
  endif()
endforeach()

# Stripped binaries.
hmem_check_stripped(${OBJDUMP} ${tree} ${LIBRARY})

# One version everywhere.
function(expect what got)
  if(NOT got STREQUAL VERSION)
    message(FATAL_ERROR "${what} says version \"${got}\", the project ${VERSION}")
  endif()
endfunction()
function(find_one name out)
  file(GLOB_RECURSE found LIST_DIRECTORIES false ${tree}/${name})
  list(LENGTH found count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "not one ${name} in the packages: ${found}")
  endif()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

find_one(hmem_version.h header)
file(STRINGS ${header} defines REGEX "^#define HMEM_VERSION_(MAJOR|MINOR|PATCH|STRING) ")
foreach(line IN LISTS defines)
  string(REGEX MATCH "^#define HMEM_VERSION_([A-Z]+) \"?([0-9.]+)\"?$" _ "${line}")
  set(macro_${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
endforeach()
expect("hmem_version.h (HMEM_VERSION_MAJOR.MINOR.PATCH)"
  "${macro_MAJOR}.${macro_MINOR}.${macro_PATCH}")
expect("hmem_version.h (HMEM_VERSION_STRING)" "${macro_STRING}")

find_one(hmem.pc pc)
file(STRINGS ${pc} pc_version REGEX "^Version: ")
string(REPLACE "Version: " "" pc_version "${pc_version}")
expect("hmem.pc" "${pc_version}")

find_one(hmemConfigVersion.cmake version_file)
set(PACKAGE_FIND_VERSION ${VERSION})
include(${version_file})
expect("hmemConfigVersion.cmake" "${PACKAGE_VERSION}")
if(NOT PACKAGE_VERSION_EXACT)
  message(FATAL_ERROR "hmemConfigVersion.cmake does not take ${VERSION} as exact")
endif()

if(LIBRARY MATCHES "\\.dll$")
  # The DLL's version resource, read by GetFileVersionInfo under Wine, against
  # the macros of the hmem.h the reading program was built with.
  string(REPLACE "|" ";" emulator "${EMULATOR}")
  run(${emulator} ${VERSION_PROGRAM} Z:${tree}/${LIBRARY})
  message(STATUS "${run_output}")
else()
  # The shared library's file name carries the version, its SONAME the
  # major version.
  get_filename_component(library_name ${LIBRARY} NAME)
  string(REGEX REPLACE "^libhmem\\.so\\." "" file_version ${library_name})
  expect("the shared library's file name (${library_name})" "${file_version}")
  run(${OBJDUMP} -p ${tree}/${LIBRARY})
  if(NOT run_output MATCHES "\n +SONAME +libhmem\\.so\\.${SOVERSION}\n")
    message(FATAL_ERROR "${library_name} lacks the SONAME libhmem.so.${SOVERSION}:\n${run_output}")
  endif()
  message(STATUS "${library_name}: SONAME libhmem.so.${SOVERSION}")
endif()
message(STATUS "version ${VERSION} in the header, the .pc file, the CMake package and "
  "the library")
