# Reads the one list of exported names and makes the linker inputs from it.
function(hmem_read_exports list_file out_var)
  file(STRINGS "${list_file}" lines)
  set(names "")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^#")
      continue()
    endif()
    list(APPEND names "${line}")
  endforeach()
  set(${out_var} "${names}" PARENT_SCOPE)
endfunction()

# A version script that exports exactly `names`, in version node `node`, and
# hides everything else.
function(hmem_write_version_script names node out_file)
  set(body "${node} {\n  global:\n")
  foreach(name IN LISTS names)
    string(APPEND body "    ${name};\n")
  endforeach()
  string(APPEND body "  local:\n    *;\n};\n")
  file(CONFIGURE OUTPUT "${out_file}" CONTENT "${body}" @ONLY)
endfunction()

# A module-definition file for the Windows DLL.
function(hmem_write_def_file names library out_file)
  set(body "LIBRARY ${library}\nEXPORTS\n")
  foreach(name IN LISTS names)
    string(APPEND body "    ${name}\n")
  endforeach()
  file(CONFIGURE OUTPUT "${out_file}" CONTENT "${body}" @ONLY)
endfunction()

# An import library in Microsoft's format (short import members, what
# link.exe and lld-link read) from the same module-definition file, for
# programs built with MSVC or clang-cl. The names in the .def are the
# undecorated export names; on 32-bit x86 a caller refers to _name, which
# llvm-dlltool maps to the export name without the underscore.
function(hmem_add_msvc_import_library target def_file out_file)
  find_program(HMEM_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-19 llvm-dlltool-18
    llvm-dlltool-17 llvm-dlltool-16 llvm-dlltool-15 llvm-dlltool-14
    DOC "llvm-dlltool, for the MSVC-format import library")
  if(NOT HMEM_LLVM_DLLTOOL)
    message(FATAL_ERROR "llvm-dlltool not found: it makes hmem.lib (Debian package llvm)")
  endif()
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(machine i386:x86-64)
  else()
    set(machine i386)
  endif()
  add_custom_command(OUTPUT ${out_file}
    COMMAND ${HMEM_LLVM_DLLTOOL} -m ${machine} -d ${def_file} -l ${out_file}
    DEPENDS ${def_file}
    COMMENT "Making the MSVC import library ${out_file}")
  add_custom_target(${target} ALL DEPENDS ${out_file})
endfunction()
