# Installation: the library and its headers, a CMake package (target
# hmem::hmem, hmemConfig.cmake and a version file) and a relocatable
# pkg-config file.
include(CMakePackageConfigHelpers)

set(HMEM_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/hmem)
set(HMEM_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS hmem EXPORT hmemTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT hmemTargets NAMESPACE hmem:: DESTINATION ${HMEM_CMAKE_DIR})
if(WIN32)
  install(FILES ${HMEM_MSVC_IMPORT_LIBRARY} DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/hmemConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/hmemConfig.cmake INSTALL_DESTINATION ${HMEM_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/hmemConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/hmemConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/hmemConfigVersion.cmake DESTINATION ${HMEM_CMAKE_DIR})

# The .pc file finds the prefix from where it lies, so an installed tree can
# be moved as a whole.
file(RELATIVE_PATH HMEM_PC_TO_PREFIX /prefix/${HMEM_PKGCONFIG_DIR} /prefix)
string(REGEX REPLACE "/$" "" HMEM_PC_TO_PREFIX "${HMEM_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/hmem.pc.in ${CMAKE_CURRENT_BINARY_DIR}/hmem.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/hmem.pc DESTINATION ${HMEM_PKGCONFIG_DIR})
