# Runs the memcheck control program and passes only when memcheck reported
# exactly the faults the program commits: one error of the expected kind
# between each fault's two marker lines, and no other error anywhere.
#
#   cmake -DVALGRIND=<valgrind> -DPROGRAM=<valgrind_control> -P check_valgrind.cmake
#
# The program must be built without sanitizers, and the library with
# HMEM_VALGRIND and HMEM_SMALL_BLOCKS_FROM_MALLOC; without them the heap-zone
# faults, or the pointer-block one, go unreported and the check fails.
cmake_minimum_required(VERSION 3.25)

if(NOT VALGRIND OR NOT PROGRAM)
  message(FATAL_ERROR
    "usage: cmake -DVALGRIND=<valgrind> -DPROGRAM=<valgrind_control> -P check_valgrind.cmake")
endif()

# The kind of error each fault must draw, fault 1 first.
set(expected
  "Invalid read of size 1"    # a disposed handle's data, its zone destroyed
  "Invalid write of size 1"   # past a 13-byte heap-zone handle
  "Invalid write of size 1"   # past a 24-byte heap-zone handle
  "Invalid write of size 1"   # past a 10,000-byte global-zone handle
  "Invalid read of size 1"    # a disposed handle's data, its zone alive
  "Invalid read of size 1"    # old place after a shrink moved the block
  "Invalid read of size 1"    # old place after growth to the global zone
  "Invalid read of size 1")   # past a 13-byte sized pointer block

execute_process(
  COMMAND "${VALGRIND}" --tool=memcheck --error-exitcode=0 --track-origins=no "${PROGRAM}"
  RESULT_VARIABLE status
  OUTPUT_VARIABLE output
  ERROR_VARIABLE report)

function(fail why)
  message(FATAL_ERROR "${why}\n--- memcheck's report and the program's markers:\n${report}")
endfunction()

if(NOT status EQUAL 0)
  fail("the control program exited with ${status}")
endif()
if(NOT report MATCHES "valgrind_control: done\n")
  fail("the control program did not finish as planned")
endif()

# Inside a fault's markers the only lines with a single space after memcheck's
# "==pid==" prefix are error headers; the lines that go with an error (stack,
# address, block) are indented further.
list(LENGTH expected faults)
foreach(fault RANGE 1 ${faults})
  string(FIND "${report}" "valgrind_control: begin fault ${fault}:" from)
  string(FIND "${report}" "valgrind_control: end fault ${fault}\n" to)
  if(from EQUAL -1 OR to LESS from)
    fail("no markers for fault ${fault}")
  endif()
  math(EXPR length "${to} - ${from}")
  string(SUBSTRING "${report}" ${from} ${length} section)
  string(REGEX MATCHALL "==[0-9]+== [^ \n][^\n]*" headers "${section}")
  list(LENGTH headers count)
  math(EXPR index "${fault} - 1")
  list(GET expected ${index} kind)
  if(NOT count EQUAL 1)
    fail("fault ${fault} drew ${count} reports, expected one \"${kind}\"")
  endif()
  string(FIND "${headers}" "${kind}" found)
  if(found EQUAL -1)
    fail("fault ${fault} drew \"${headers}\", expected \"${kind}\"")
  endif()
endforeach()

# One error per fault and nothing else: no report from the library's own work.
if(NOT report MATCHES "ERROR SUMMARY: ([0-9]+) errors")
  fail("no error summary from memcheck")
endif()
if(NOT CMAKE_MATCH_1 EQUAL faults)
  fail("memcheck counted ${CMAKE_MATCH_1} errors, expected ${faults}")
endif()
message(STATUS "memcheck reported exactly the ${faults} faults of the control program")
