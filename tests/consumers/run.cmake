# Builds and runs one consumer project, the way an outside project would
# use hmem.
#   cmake -DKIND=c|cxx|pkgconfig -DMODE=package|subdir -DSOURCE=<hmem source>
#         -DPREFIX=<install prefix> [-DLIBDIR=<library directory below it>]
#         -DWORK=<scratch dir> -P run.cmake
if(NOT LIBDIR)
  set(LIBDIR lib)
endif()
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed: ${ARGN}\n${out}\n${err}")
  endif()
  message(STATUS "${out}")
endfunction()

if(KIND STREQUAL "pkgconfig")
  # The README's compiler line, from pkg-config's answers: the flags, and
  # the library's directory as the program's run path, so the program
  # starts with nothing in LD_LIBRARY_PATH.
  set(ENV{PKG_CONFIG_PATH} ${PREFIX}/${LIBDIR}/pkgconfig)
  execute_process(COMMAND pkg-config --cflags --libs hmem OUTPUT_VARIABLE flags
    RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND pkg-config --variable=libdir hmem OUTPUT_VARIABLE libdir
    RESULT_VARIABLE rc2 OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0 OR NOT rc2 EQUAL 0)
    message(FATAL_ERROR "pkg-config does not know hmem")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  run(cc ${SOURCE}/tests/consumers/c/main.c ${flags} -Wl,-rpath,${libdir} -o ${WORK}/app)
  unset(ENV{LD_LIBRARY_PATH})
  run(${WORK}/app)
  return()
endif()

run(${CMAKE_COMMAND} -S ${SOURCE}/tests/consumers/${KIND} -B ${WORK} -G Ninja
  -DCMAKE_BUILD_TYPE=Release -DHMEM_CONSUMER_MODE=${MODE} -DHMEM_SOURCE_DIR=${SOURCE}
  -DCMAKE_PREFIX_PATH=${PREFIX})
run(${CMAKE_COMMAND} --build ${WORK})
run(${WORK}/app)
