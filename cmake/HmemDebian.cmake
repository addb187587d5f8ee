# The trees of the two Debian packages, beside the install tree (see
# HmemInstall.cmake); CPack turns them into .deb files (HmemPackage.cmake).
#   libhmem<major>  the shared library, in the multiarch library directory,
#                   with the SONAME's major version in its name so two
#                   incompatible majors can be installed side by side;
#   libhmem-dev     headers, the unversioned link, the CMake package, the
#                   .pc file and the man pages (gzip-compressed).
# Each carries /usr/share/doc/<package>/copyright (machine-readable), the
# project's change log as changelog.gz and a Debian change log, as Debian
# policy asks of every package.
set(HMEM_DEBIAN_RUNTIME_PACKAGE libhmem${PROJECT_VERSION_MAJOR})
set(HMEM_DEBIAN_DEV_PACKAGE libhmem-dev)
set(HMEM_DEBIAN_REVISION 1)
set(HMEM_DEBIAN_VERSION ${PROJECT_VERSION}-${HMEM_DEBIAN_REVISION})
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE HMEM_DEBIAN_ARCHITECTURE
  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
# The packages and the lists of what each holds (tests/packages/).
set(HMEM_DEBIAN_PACKAGE_NAMES ${HMEM_DEBIAN_RUNTIME_PACKAGE} ${HMEM_DEBIAN_DEV_PACKAGE})
set(HMEM_DEBIAN_PACKAGE_LISTS libhmem-runtime.txt libhmem-dev.txt)
set(HMEM_DEBIAN_MAINTAINER "hmem developers <hmem@example.org>" CACHE STRING
  "The Maintainer of the Debian packages, \"Name <address>\"")

hmem_install_layout(LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} EXPORT hmemDebianTargets
  RUNTIME DebRuntime DEVELOPMENT DebDevelopment EXCLUDE_FROM_ALL)

# copyright: the licence in Debian's format, each line indented and blank
# lines as " .".
set(debian ${PROJECT_BINARY_DIR}/debian)
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE licence_lines)
set(HMEM_DEBIAN_LICENSE_TEXT "")
set(in_terms FALSE)
foreach(line IN LISTS licence_lines)
  if(line MATCHES "^Permission is hereby granted")
    set(in_terms TRUE)
  endif()
  if(in_terms)
    if(line STREQUAL "")
      set(line ".")
    endif()
    string(APPEND HMEM_DEBIAN_LICENSE_TEXT " ${line}\n")
  endif()
endforeach()
string(REGEX REPLACE "\n$" "" HMEM_DEBIAN_LICENSE_TEXT "${HMEM_DEBIAN_LICENSE_TEXT}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/copyright.in ${debian}/copyright @ONLY)
string(TIMESTAMP HMEM_DEBIAN_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${debian}/source/changelog.Debian
  @ONLY)

# The change logs compressed as Debian ships them (no name or time inside).
find_program(HMEM_GZIP gzip REQUIRED)
set(changelogs ${debian}/changelog.gz ${debian}/changelog.Debian.gz)
add_custom_command(OUTPUT ${changelogs}
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${debian}/changelog
  COMMAND ${CMAKE_COMMAND} -E copy ${debian}/source/changelog.Debian ${debian}/changelog.Debian
  COMMAND ${HMEM_GZIP} -9nf ${debian}/changelog ${debian}/changelog.Debian
  DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${debian}/source/changelog.Debian
  COMMENT "Compressing the change logs for the Debian packages"
  VERBATIM)
add_custom_target(hmem_debian_changelogs ALL DEPENDS ${changelogs})

set(debian_docs ${debian}/copyright ${changelogs})
install(FILES ${debian_docs} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${HMEM_DEBIAN_RUNTIME_PACKAGE}
  COMPONENT DebRuntime EXCLUDE_FROM_ALL)
install(FILES ${debian_docs} ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/usage.md
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${HMEM_DEBIAN_DEV_PACKAGE}
  COMPONENT DebDevelopment EXCLUDE_FROM_ALL)
install(DIRECTORY ${HMEM_DOCS_MAN_GZ_DIR}/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man3
  COMPONENT DebDevelopment EXCLUDE_FROM_ALL)
