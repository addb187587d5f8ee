# What a package or an install tree must hold, read from a list kept in
# tests/packages/: one path a line, relative to the tree's top.
#   - @VERSION@, @SOVERSION@, @CONFIG@ and @MULTIARCH@ are filled in (the
#     project's version, the SONAME's major version, the build type in
#     lower case, the Debian multiarch directory);
#   - "@each <file> <pattern>" stands for <pattern> with % replaced by each
#     name listed in <file> (beside the list), one path per name;
#   - "<dir>/**" stands for a tree doxygen writes (the HTML reference): it
#     must hold <dir>/index.html, and what else it holds is doxygen's;
#   - "#" starts a comment.

# The expected paths and generated trees of list_file.
function(hmem_read_file_list list_file out_paths out_trees)
  get_filename_component(dir ${list_file} DIRECTORY)
  file(STRINGS ${list_file} lines)
  set(paths "")
  set(trees "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*" "" line "${line}")
    string(STRIP "${line}" line)
    if(line STREQUAL "")
      continue()
    endif()
    string(CONFIGURE "${line}" line @ONLY)
    if(line MATCHES "^@each ([^ ]+) ([^ ]+)$")
      set(pattern ${CMAKE_MATCH_2})
      file(STRINGS ${dir}/${CMAKE_MATCH_1} names REGEX "^[^#]")
      foreach(name IN LISTS names)
        string(REPLACE "%" "${name}" path "${pattern}")
        list(APPEND paths ${path})
      endforeach()
    elseif(line MATCHES "^(.+)/\\*\\*$")
      list(APPEND trees ${CMAKE_MATCH_1})
    else()
      list(APPEND paths ${line})
    endif()
  endforeach()
  set(${out_paths} ${paths} PARENT_SCOPE)
  set(${out_trees} ${trees} PARENT_SCOPE)
endfunction()

# Fails unless the tree at root holds exactly the files of list_file.
function(hmem_check_tree root list_file)
  hmem_read_file_list(${list_file} expected trees)
  file(GLOB_RECURSE actual LIST_DIRECTORIES false RELATIVE ${root} ${root}/*)
  foreach(tree IN LISTS trees)
    if(NOT EXISTS ${root}/${tree}/index.html)
      list(APPEND missing_trees ${tree}/index.html)
    endif()
    list(FILTER actual EXCLUDE REGEX "^${tree}/")
  endforeach()
  list(SORT expected)
  list(SORT actual)
  if(NOT actual STREQUAL expected OR missing_trees)
    set(extra ${actual})
    if(expected)
      list(REMOVE_ITEM extra ${expected})
    endif()
    set(missing ${expected})
    if(actual)
      list(REMOVE_ITEM missing ${actual})
    endif()
    list(APPEND missing ${missing_trees})
    list(JOIN extra "\n    " extra)
    list(JOIN missing "\n    " missing)
    message(FATAL_ERROR "${root} differs from ${list_file}\n"
      "  not expected:\n    ${extra}\n  missing:\n    ${missing}")
  endif()
endfunction()

# Fails unless each binary under root is stripped: no debug sections and
# no symbol table.
function(hmem_check_stripped objdump root)
  foreach(binary IN LISTS ARGN)
    execute_process(COMMAND ${objdump} -h -t ${root}/${binary} OUTPUT_VARIABLE out
      RESULT_VARIABLE rc ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${objdump} failed on ${binary}: ${err}")
    endif()
    if(out MATCHES "\\.debug_" OR NOT out MATCHES "SYMBOL TABLE:\n+no symbols")
      message(FATAL_ERROR "${binary} is not stripped:\n${out}")
    endif()
  endforeach()
endfunction()
