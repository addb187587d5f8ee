# Checks that no include crosses a line between the library's layers:
#   cmake -DROOT=<source tree> -P check_layers.cmake
# Every quoted include in src/ and include/ is resolved against src/ and
# include/, and the layer it comes from must be one the including file's
# layer may see. Prints one line per crossing and fails if there is any.
#
# The layers, from the top: library -> handles -> store -> the platform
# binding; pointers beside handles (under library, which joins their heap
# check to the store's), over the small-block stand-in; the
# stand-ins and the common leaf at the bottom. The never-rules:
#   - the store includes nothing of handles/ or library/ (what it needs from
#     above it declares, and the layer above defines), nor a public header;
#   - the platform binding includes nothing of the store but its contract,
#     and the store nothing of the binding but that contract;
#   - nothing outside the portable binding includes the arena's insides
#     (store/platform/portable/arena/);
#   - pointers/ includes nothing of the store;
#   - the stand-ins include nothing of ours;
#   - public headers are included only by the layers that implement them.
cmake_minimum_required(VERSION 3.25)
if(NOT ROOT)
  message(FATAL_ERROR "ROOT is not set")
endif()

# The layer of a path relative to ROOT.
function(layer_of path out)
  if(path MATCHES "^include/")
    set(layer public)
  elseif(path MATCHES "^src/common/")
    set(layer common)
  elseif(path MATCHES "^src/standin/zel/")
    set(layer zel)
  elseif(path MATCHES "^src/standin/vellum/")
    set(layer vellum)
  elseif(path MATCHES "^src/store/platform/portable/arena/")
    set(layer arena)
  elseif(path MATCHES "^src/store/platform/portable/")
    set(layer portable)
  elseif(path MATCHES "^src/store/platform/")
    set(layer platform)
  elseif(path MATCHES "^src/store/")
    set(layer store)
  elseif(path MATCHES "^src/handles/")
    set(layer handles)
  elseif(path MATCHES "^src/pointers/")
    set(layer pointers)
  elseif(path MATCHES "^src/library/")
    set(layer library)
  else()
    set(layer unknown)
  endif()
  set(${out} ${layer} PARENT_SCOPE)
endfunction()

# What each layer may include, its own included.
set(may_public public)
set(may_common common)
set(may_zel zel)
set(may_vellum vellum)
set(may_platform platform)
set(may_portable portable arena platform)
set(may_arena arena portable platform)
set(may_store store platform common)
set(may_handles handles store common zel public)
set(may_pointers pointers vellum common public)
set(may_library library handles store pointers common public)

file(GLOB_RECURSE files RELATIVE ${ROOT}
  ${ROOT}/src/*.h ${ROOT}/src/*.hpp ${ROOT}/src/*.c ${ROOT}/src/*.cpp
  ${ROOT}/include/*.h ${ROOT}/include/*.hpp)
set(crossings 0)
foreach(file IN LISTS files)
  layer_of(${file} from)
  if(from STREQUAL "unknown")
    message("${file}: in no layer")
    math(EXPR crossings "${crossings} + 1")
    continue()
  endif()
  file(STRINGS ${ROOT}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" target "${line}")
    if(EXISTS ${ROOT}/src/${target})
      set(resolved src/${target})
    elseif(EXISTS ${ROOT}/include/${target} OR EXISTS ${ROOT}/include/${target}.in)
      # (a .in file in include/ is the template of a header the build writes)
      set(resolved include/${target})
    else()
      message("${file} includes \"${target}\", which is no file of src/ or include/")
      math(EXPR crossings "${crossings} + 1")
      continue()
    endif()
    layer_of(${resolved} to)
    if(NOT to IN_LIST may_${from})
      message("${file} includes \"${target}\": the ${from} layer may not include the ${to} layer")
      math(EXPR crossings "${crossings} + 1")
    endif()
  endforeach()
endforeach()

list(LENGTH files checked)
if(crossings GREATER 0)
  message(FATAL_ERROR "${crossings} include(s) cross a layer's line (of ${checked} files)")
endif()
message("no include crosses a layer's line (${checked} files)")
