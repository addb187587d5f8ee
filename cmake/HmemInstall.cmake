# Installation, in two layouts made from the same build:
# - the install tree (`cmake --install`, and the .tar.gz and .zip
#   packages): the library, its headers, a CMake package (target
#   hmem::hmem, hmemConfig.cmake and a version file), a relocatable
#   pkg-config file, the licence, the README, the change log, the usage
#   guide and the API reference (HTML, and man pages outside Windows);
# - on Debian and its kin, the trees of the two Debian packages (CPack,
#   HmemPackage.cmake): libhmem0 (the shared library in the multiarch
#   library directory) and libhmem-dev (headers, the unversioned link, the
#   CMake package, the .pc file, compressed man pages), each with the
#   copyright file and change logs Debian asks for. Their rules are left out
#   of a plain install (EXCLUDE_FROM_ALL): only the packages install them.
include(CMakePackageConfigHelpers)

write_basic_package_version_file(${PROJECT_BINARY_DIR}/hmemConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)

# One layout: where the library and its package files go, and under which
# components.
#   hmem_install_layout(LIBDIR <dir> EXPORT <export set> RUNTIME <component>
#     DEVELOPMENT <component> [EXCLUDE_FROM_ALL])
function(hmem_install_layout)
  cmake_parse_arguments(arg "EXCLUDE_FROM_ALL" "LIBDIR;EXPORT;RUNTIME;DEVELOPMENT" "" ${ARGN})
  set(exclude "")
  if(arg_EXCLUDE_FROM_ALL)
    set(exclude EXCLUDE_FROM_ALL)
  endif()
  set(runtime COMPONENT ${arg_RUNTIME} ${exclude})
  set(development COMPONENT ${arg_DEVELOPMENT} ${exclude})
  # The templates read these under their usual names.
  set(CMAKE_INSTALL_LIBDIR ${arg_LIBDIR})
  set(cmake_dir ${arg_LIBDIR}/cmake/hmem)
  set(pkgconfig_dir ${arg_LIBDIR}/pkgconfig)
  set(generated ${PROJECT_BINARY_DIR}/install/${arg_EXPORT})

  install(TARGETS hmem EXPORT ${arg_EXPORT}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} ${runtime}
    LIBRARY DESTINATION ${arg_LIBDIR} ${runtime} NAMELINK_COMPONENT ${arg_DEVELOPMENT}
    ARCHIVE DESTINATION ${arg_LIBDIR} ${development}
    FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} ${development})
  install(EXPORT ${arg_EXPORT} FILE hmemTargets.cmake NAMESPACE hmem::
    DESTINATION ${cmake_dir} ${development})
  if(WIN32)
    install(FILES ${HMEM_MSVC_IMPORT_LIBRARY} DESTINATION ${arg_LIBDIR} ${development})
  endif()

  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/hmemConfig.cmake.in
    ${generated}/hmemConfig.cmake INSTALL_DESTINATION ${cmake_dir})
  install(FILES ${generated}/hmemConfig.cmake ${PROJECT_BINARY_DIR}/hmemConfigVersion.cmake
    DESTINATION ${cmake_dir} ${development})

  # The .pc file finds the prefix from where it lies, so an installed tree
  # can be moved as a whole.
  file(RELATIVE_PATH HMEM_PC_TO_PREFIX /prefix/${pkgconfig_dir} /prefix)
  string(REGEX REPLACE "/$" "" HMEM_PC_TO_PREFIX "${HMEM_PC_TO_PREFIX}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/hmem.pc.in ${generated}/hmem.pc @ONLY)
  install(FILES ${generated}/hmem.pc DESTINATION ${pkgconfig_dir} ${development})
endfunction()

# ---- The install tree ------------------------------------------------------
hmem_install_layout(LIBDIR ${CMAKE_INSTALL_LIBDIR} EXPORT hmemTargets
  RUNTIME Runtime DEVELOPMENT Development)

# The licence and the README at the top of a Windows tree, the rest in
# docs/; elsewhere all of it in the documentation directory
# (share/doc/hmem).
if(WIN32)
  set(top_doc_dir .)
  set(doc_dir docs)
else()
  set(top_doc_dir ${CMAKE_INSTALL_DOCDIR})
  set(doc_dir ${CMAKE_INSTALL_DOCDIR})
endif()
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/README.md
  DESTINATION ${top_doc_dir} COMPONENT Documentation)
install(FILES ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/docs/usage.md
  DESTINATION ${doc_dir} COMPONENT Documentation)
if(HMEM_BUILD_DOCS)
  install(DIRECTORY ${HMEM_DOCS_HTML_DIR}/ DESTINATION ${doc_dir}/reference
    COMPONENT Documentation)
  if(NOT WIN32)
    install(DIRECTORY ${HMEM_DOCS_MAN_DIR}/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man3
      COMPONENT Documentation)
  endif()
endif()

# ---- The Debian packages' trees --------------------------------------------
# Only where Debian's multiarch library directory is known, for a native
# build with the API reference (libhmem-dev carries its man pages).
set(HMEM_DEBIAN_PACKAGES OFF)
if(NOT WIN32 AND NOT CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE AND HMEM_BUILD_DOCS
    AND EXISTS /etc/debian_version)
  set(HMEM_DEBIAN_PACKAGES ON)
endif()
if(HMEM_DEBIAN_PACKAGES)
  include(HmemDebian)
endif()
