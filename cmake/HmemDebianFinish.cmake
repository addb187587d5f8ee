# Run by cpack after it made the .deb files (CPACK_POST_BUILD_SCRIPTS): what
# its DEB generator cannot write, done by dpkg-deb on each package.
# - Multi-Arch: same. The packages install only into architecture-qualified
#   paths or files that are the same on every architecture, so the library
#   and its development files for several architectures can be installed
#   side by side.
# - The ldconfig trigger. CPack's DEB generator writes a postinst and a
#   postrm that only run ldconfig; Debian asks a library package to activate
#   libc's ldconfig trigger instead, and to have no such scripts.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
find_program(dpkg_deb dpkg-deb REQUIRED)
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  set(tree ${package}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND ${dpkg_deb} --raw-extract ${package} ${tree} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb could not unpack ${package}")
  endif()

  file(READ ${tree}/DEBIAN/control control)
  if(NOT control MATCHES "\nMulti-Arch: ")
    string(REGEX REPLACE "(^|\n)(Architecture: [^\n]*\n)" "\\1\\2Multi-Arch: same\n" control
      "${control}")
    file(WRITE ${tree}/DEBIAN/control "${control}")
  endif()
  if(EXISTS ${tree}/DEBIAN/shlibs)
    foreach(script postinst postrm)
      if(EXISTS ${tree}/DEBIAN/${script})
        file(STRINGS ${tree}/DEBIAN/${script} commands REGEX "^[ \t]*[a-z]")
        list(FILTER commands EXCLUDE REGEX "^[ \t]*(set -e|if |fi|ldconfig)")
        if(commands)
          message(FATAL_ERROR "${package}: the ${script} does more than run ldconfig: ${commands}")
        endif()
        file(REMOVE ${tree}/DEBIAN/${script})
      endif()
    endforeach()
    file(WRITE ${tree}/DEBIAN/triggers "activate-noawait ldconfig\n")
  endif()

  execute_process(COMMAND ${dpkg_deb} --root-owner-group -Zxz --build ${tree} ${package}
    RESULT_VARIABLE rc OUTPUT_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb could not build ${package}")
  endif()
  file(REMOVE_RECURSE ${tree})
endforeach()
