# Packages, made by `cmake --build --preset <preset> --target package` in
# that preset's build directory:
#   Windows: hmem-<version>-win32.zip or hmem-<version>-win64.zip, the
#            install tree in a folder of that name;
#   Linux:   hmem-<version>-linux-<processor>.tar.gz, the same; and on
#            Debian and its kin the two .deb files of HmemDebian.cmake.
# Binaries are stripped. What each generator packs is chosen in
# HmemCPackOptions.cmake.
set(CPACK_PACKAGE_NAME hmem)
set(CPACK_PACKAGE_VENDOR "the hmem developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR})
set(CPACK_STRIP_FILES ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/HmemCPackOptions.cmake)
if(WIN32)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(HMEM_ARCHIVE_NAME hmem-${PROJECT_VERSION}-win64)
  else()
    set(HMEM_ARCHIVE_NAME hmem-${PROJECT_VERSION}-win32)
  endif()
  set(CPACK_GENERATOR ZIP)
else()
  string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" system)
  set(HMEM_ARCHIVE_NAME hmem-${PROJECT_VERSION}-${system})
  set(CPACK_GENERATOR TGZ)
endif()
set(CPACK_PACKAGE_FILE_NAME ${HMEM_ARCHIVE_NAME})

if(HMEM_DEBIAN_PACKAGES)
  list(APPEND CPACK_GENERATOR DEB)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_HMEM_DEBIAN_COMPONENTS DebRuntime DebDevelopment)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_RELEASE ${HMEM_DEBIAN_REVISION})
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${HMEM_DEBIAN_ARCHITECTURE})
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${HMEM_DEBIAN_MAINTAINER})
  set(CPACK_DEBIAN_PACKAGE_SOURCE hmem)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
  set(about "hmem gives a host application relocatable blocks reached through
handles, which the library may move when they are resized and may free
when they are purgeable and memory is short, and plain blocks that carry
their size.")

  set(CPACK_DEBIAN_DEBRUNTIME_PACKAGE_NAME ${HMEM_DEBIAN_RUNTIME_PACKAGE})
  set(CPACK_DEBIAN_DEBRUNTIME_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_DEBRUNTIME_DESCRIPTION "relocatable memory blocks reached through handles
${about}
.
This package holds the shared library.")
  # Depends from what the library links (dpkg-shlibdeps), and a shlibs
  # file so that programs linked against this version depend on at least
  # it.
  set(CPACK_DEBIAN_DEBRUNTIME_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

  set(CPACK_DEBIAN_DEBDEVELOPMENT_PACKAGE_NAME ${HMEM_DEBIAN_DEV_PACKAGE})
  set(CPACK_DEBIAN_DEBDEVELOPMENT_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEBDEVELOPMENT_PACKAGE_DEPENDS
    "${HMEM_DEBIAN_RUNTIME_PACKAGE} (= ${HMEM_DEBIAN_VERSION})")
  set(CPACK_DEBIAN_DEBDEVELOPMENT_DESCRIPTION "relocatable memory blocks reached through handles (development files)
${about}
.
This package holds the headers, the CMake package (find_package(hmem)),
the pkg-config file and the man pages of every function.")
  set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/HmemDebianFinish.cmake)
endif()

include(CPack)
