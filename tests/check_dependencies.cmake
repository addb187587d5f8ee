# Checks that the built library carries and needs no run time beyond the
# system's: no C++ run-time library, no C++ run-time piece linked in, and
# nothing imported outside an allowed set.
#   ELF: cmake -DREADELF=<readelf> -DNM=<nm> -DLIBRARY=<file> -P check_dependencies.cmake
#   PE:  cmake -DOBJDUMP=<objdump> -DNM=<nm> -DLIBRARY=<file> -P check_dependencies.cmake
# On Linux the library needs only the C library and the loader, and imports
# only the C library functions listed here: a new import fails the test
# until it is listed, which is the moment to ask whether it may allocate
# (nothing of the malloc family is ever allowed: a host may build its malloc
# on the library). A DLL imports only from system DLLs.
cmake_minimum_required(VERSION 3.25)

set(allowed_needed libc.so.6)
set(allowed_imports
  # memory and bytes
  mmap mremap munmap madvise memcpy memmove memset strlen
  # threads
  pthread_key_create pthread_key_delete pthread_mutex_lock pthread_mutex_trylock
  pthread_mutex_unlock
  pthread_self pthread_setspecific sched_yield syscall
  # whether the process has one thread (a variable: the lock's plain form)
  __libc_single_threaded
  # holding the locks across a fork (registered at load; the C library keeps
  # its first few dozen handlers without allocating)
  __register_atfork
  # the readability probe (the signal-mask call goes through syscall)
  pipe2 read write close __errno_location
  # the checker's lines; page size
  snprintf vsnprintf strcpy sysconf
  # the debug modes' sites: the module holding a code address, the program's own file
  dladdr1 readlink
  # the loader's and the toolchain's weak hooks
  __cxa_finalize _ITM_deregisterTMCloneTable _ITM_registerTMCloneTable __gmon_start__)
set(allowed_dlls kernel32.dll msvcrt.dll)
# Entry points of a C++ run time, wherever they would come from.
set(cxx_runtime "(^|[ _])(__cxa_(allocate|throw|begin|end|guard|pure|rethrow|atexit)|__gxx_personality|_Zn[wa]|_Zd[la]|_ZTV|_ZTI|_ZSt9terminate|_ZSt[0-9]+__throw|__emutls)")

set(problems "")
function(problem text)
  set(problems "${problems}\n  ${text}" PARENT_SCOPE)
endfunction()

function(run_tool out)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE text RESULT_VARIABLE rc ERROR_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed: ${ARGN}")
  endif()
  string(REPLACE "\n" ";" lines "${text}")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

if(OBJDUMP)
  run_tool(lines "${OBJDUMP}" -p "${LIBRARY}")
  set(dlls "")
  foreach(line IN LISTS lines)
    if(line MATCHES "DLL Name: ([^ \t]+)")
      string(TOLOWER "${CMAKE_MATCH_1}" dll)
      list(APPEND dlls "${dll}")
      if(NOT dll IN_LIST allowed_dlls)
        problem("imports from ${CMAKE_MATCH_1}, which is not one of: ${allowed_dlls}")
      endif()
    endif()
  endforeach()
  # Every DLL imports something: none read means the table was not read.
  if(NOT dlls)
    problem("no imports read from ${OBJDUMP} -p")
  endif()
else()
  run_tool(lines "${READELF}" -d "${LIBRARY}")
  foreach(line IN LISTS lines)
    if(line MATCHES "\\(NEEDED\\).*\\[([^]]+)\\]")
      # Kept apart: the MATCHES below resets CMAKE_MATCH_1.
      set(needed "${CMAKE_MATCH_1}")
      if(NOT needed IN_LIST allowed_needed AND NOT needed MATCHES "^ld-linux")
        problem("needs ${needed}; only ${allowed_needed} and the loader are allowed")
      endif()
    endif()
  endforeach()
  run_tool(lines "${NM}" -D --undefined-only "${LIBRARY}")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[ \t]*[A-Za-z] ([^ @]+)(@+([^ ]+))?")
      set(name "${CMAKE_MATCH_1}")
      set(version "${CMAKE_MATCH_3}")
      if(version MATCHES "^(GLIBCXX|CXXABI)")
        problem("imports ${name} from the C++ run time (${version})")
      elseif(NOT name IN_LIST allowed_imports)
        problem("imports ${name}, which is not in the allowed set")
      endif()
    endif()
  endforeach()
endif()

# Nothing of a C++ run time linked in either.
run_tool(lines "${NM}" "${LIBRARY}")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]* *[A-Za-z] (.+)$")
    set(name "${CMAKE_MATCH_1}")
    if(name MATCHES "${cxx_runtime}")
      problem("carries ${name}, a piece of a C++ run time")
    endif()
  endif()
endforeach()

if(problems)
  message(FATAL_ERROR "${LIBRARY}:${problems}")
endif()
message("${LIBRARY}: no dependency outside the allowed set")
