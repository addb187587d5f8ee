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
