# Builds the MSVC-ABI host against an installed hmem (include/, lib/hmem.lib,
# bin/hmem.dll) and runs it under Wine.
#   cmake -DKIND=c|cxx|cmake -DPREFIX=<install> -DWORK=<scratch dir>
#         -DSOURCE=<this directory> -DTRIPLE=<i686|x86_64>-pc-windows-msvc
#         -DCLANG_CL=... -DLLD_LINK=... -DDLLTOOL=<llvm-dlltool>
#         -DEMULATOR=<wine-run.sh|--wine32> -P run.cmake
# c, cxx: the command lines a Visual Studio project runs, cl and link.
# cmake:  a CMake project (CMakeLists.txt here), both languages.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
string(REPLACE "|" ";" EMULATOR "${EMULATOR}")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

if(TRIPLE MATCHES "^i686")
  set(machine x86)
  set(dlltool_machine i386)
else()
  set(machine x64)
  set(dlltool_machine i386:x86-64)
endif()

# The Win32 calls the host makes, with their argument bytes: on 32 bits a
# __stdcall name is decorated with them, and the import names the
# undecorated export (-k).
set(kernel32 GetStdHandle@4 WriteFile@20 ExitProcess@4 GetModuleHandleA@4 GetProcAddress@8)
set(def "LIBRARY kernel32.dll\nEXPORTS\n")
foreach(entry IN LISTS kernel32)
  if(NOT machine STREQUAL "x86")
    string(REGEX REPLACE "@[0-9]+$" "" entry "${entry}")
  endif()
  string(APPEND def "    ${entry}\n")
endforeach()
file(WRITE ${WORK}/kernel32.def "${def}")
set(kernel32_lib ${WORK}/kernel32.lib)
run(${DLLTOOL} -k -m ${dlltool_machine} -d ${WORK}/kernel32.def -l ${kernel32_lib})

set(hosts "")
if(KIND STREQUAL "cmake")
  find_program(llvm_mt NAMES llvm-mt llvm-mt-19 llvm-mt-18 llvm-mt-17 llvm-mt-16 llvm-mt-15
    llvm-mt-14)
  if(machine STREQUAL "x86")
    set(processor x86)
  else()
    set(processor AMD64)
  endif()
  run(${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/build -G Ninja -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=${processor}
    -DCMAKE_C_COMPILER=${CLANG_CL} -DCMAKE_CXX_COMPILER=${CLANG_CL}
    -DCMAKE_C_COMPILER_TARGET=${TRIPLE} -DCMAKE_CXX_COMPILER_TARGET=${TRIPLE}
    -DCMAKE_LINKER=${LLD_LINK} -DCMAKE_MT=${llvm_mt}
    # No SDK: the compilers cannot link a test program with the usual libraries.
    -DCMAKE_C_COMPILER_WORKS=ON -DCMAKE_CXX_COMPILER_WORKS=ON
    -DCMAKE_C_STANDARD_LIBRARIES= -DCMAKE_CXX_STANDARD_LIBRARIES=
    -DCMAKE_PREFIX_PATH=${PREFIX} -DHMEM_KERNEL32_IMPORT_LIBRARY=${kernel32_lib})
  run(${CMAKE_COMMAND} --build ${WORK}/build)
  list(APPEND hosts ${WORK}/build/host_c.exe ${WORK}/build/host_cxx.exe)
else()
  if(KIND STREQUAL "c")
    set(language /TC)
  else()
    set(language /TP)
  endif()
  set(host ${WORK}/host_${KIND}.exe)
  # cl: the language, the include path; /Gz (see host.c); no runtime, so no
  # stack cookies. (`--` ends the options: an absolute path could pass for
  # one.)
  run(${CLANG_CL} --target=${TRIPLE} /nologo ${language} /W4 /WX /Gz /GS- /Od
    -I${PREFIX}/include /c /Fo${WORK}/host.obj -- ${SOURCE}/host.c)
  # link: hmem.lib, and hmem.dll beside the program.
  run(${LLD_LINK} /nologo /machine:${machine} /subsystem:console /nodefaultlib /entry:hostMain
    /out:${host} ${WORK}/host.obj ${PREFIX}/lib/hmem.lib ${kernel32_lib})
  file(COPY ${PREFIX}/bin/hmem.dll DESTINATION ${WORK})
  list(APPEND hosts ${host})
endif()

foreach(host IN LISTS hosts)
  run(${EMULATOR} ${host})
  message(STATUS "${host}: ${run_output}")
  if(NOT run_output MATCHES "all checks passed")
    message(FATAL_ERROR "${host} did not report its checks")
  endif()
endforeach()
