# What every test needs on the platform it runs on. Windows programs built
# here run under Wine: in a prefix inside the build tree, with a Wine server
# started once before the tests (a fixture) and stopped after them.
set(HMEM_UNDER_WINE FALSE)
if(WIN32 AND CMAKE_CROSSCOMPILING)
  set(HMEM_UNDER_WINE TRUE)
  set(HMEM_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
endif()

function(hmem_add_wine_fixture)
  if(NOT HMEM_UNDER_WINE)
    return()
  endif()
  add_test(NAME wine_server_start
    COMMAND ${PROJECT_SOURCE_DIR}/cmake/wine-server.sh start ${HMEM_WINEPREFIX})
  add_test(NAME wine_server_stop
    COMMAND ${PROJECT_SOURCE_DIR}/cmake/wine-server.sh stop ${HMEM_WINEPREFIX})
  set_tests_properties(wine_server_start PROPERTIES FIXTURES_SETUP wine)
  set_tests_properties(wine_server_stop PROPERTIES FIXTURES_CLEANUP wine)
endfunction()

function(hmem_test_environment test)
  if(HMEM_UNDER_WINE)
    set_tests_properties(${test} PROPERTIES
      ENVIRONMENT "HMEM_WINEPREFIX=${HMEM_WINEPREFIX}"
      FIXTURES_REQUIRED wine)
  endif()
endfunction()
