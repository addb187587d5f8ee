# Read by cpack for each generator: what it packs.
#   ZIP, TGZ  the install tree as `cmake --install` makes it, in one folder
#   DEB       the components of the Debian packages' trees, one .deb each
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_COMPONENTS_ALL ${CPACK_HMEM_DEBIAN_COMPONENTS})
  # Each package's description starts with its own summary line; with the
  # summary left at CPack's default it puts none of its own before it.
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CPACK_DEFAULT_PACKAGE_DESCRIPTION_SUMMARY}")
endif()
