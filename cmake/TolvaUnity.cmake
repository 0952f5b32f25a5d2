# Unity batches that two clones of one commit compile alike.
#
# CMake's own unity sources include each source by its absolute path, so the batch text, and
# with it ccache's key, differs between two checkouts in different folders: a second clone (a
# worktree, a CI folder) compiled every batch anew. tolva_relocatable_unity() makes the batches
# itself instead, at the end of the configure step, for every target whose UNITY_BUILD is on:
# the same sources in the same order and batch size as CMake would take, each included by its
# path inside the checkout ("src/base/x.cpp") and found through -iquote <checkout>, which only
# quoted includes search (no header of the tree has such a path below another include folder).
# Not -idirafter: the compiler takes such a folder for a system one and keeps quiet about every
# warning in the sources it brings in. ccache rewrites that folder, like every path
# below the checkout on the command line (CCACHE_BASEDIR), to a relative one, so the compile no
# longer names the folder; and a source's __FILE__ reads as it does when compiled alone
# ("../../src/base/x.cpp" with ccache, the absolute name without).
#
# Like CMake, a batch leaves out a source marked SKIP_UNITY_BUILD_INCLUSION or HEADER_FILE_ONLY,
# or one with compile options, definitions, flags or include folders of its own. A generated source
# is left out too: a batch names it by its path inside the checkout, which Ninja does not know as
# the output of the command that writes it, so a build that regenerates it would keep the batch
# object compiled from the old text (an embedded document, a parser) until the next build.

# The targets defined in `dir` and the folders below it.
function(tolva_targets_below dir out)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(children DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(child IN LISTS children)
    tolva_targets_below("${child}" below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Whether `source` of a target defined in `dir` may join a batch.
function(tolva_unity_candidate dir source out)
  set(${out} FALSE PARENT_SCOPE)
  if(NOT source MATCHES "\\.(cpp|cc|cxx|c\\+\\+)$")
    return()
  endif()
  foreach(property GENERATED SKIP_UNITY_BUILD_INCLUSION HEADER_FILE_ONLY COMPILE_OPTIONS COMPILE_DEFINITIONS
                   COMPILE_FLAGS INCLUDE_DIRECTORIES)
    get_source_file_property(value "${source}" DIRECTORY "${dir}" ${property})
    if(value AND NOT value STREQUAL "NOTFOUND")
      return()
    endif()
  endforeach()
  get_source_file_property(language "${source}" DIRECTORY "${dir}" LANGUAGE)
  if(language AND NOT language STREQUAL "NOTFOUND" AND NOT language STREQUAL "CXX")
    return()
  endif()
  set(${out} TRUE PARENT_SCOPE)
endfunction()

function(tolva_unity_batches target)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
    return()
  endif()
  get_target_property(unity ${target} UNITY_BUILD)
  if(NOT unity)
    return()
  endif()
  get_target_property(size ${target} UNITY_BUILD_BATCH_SIZE)
  if(NOT size)
    set(size 8)
  endif()
  get_target_property(dir ${target} SOURCE_DIR)
  get_target_property(binary_dir ${target} BINARY_DIR)
  get_target_property(sources ${target} SOURCES)

  set(kept)
  set(batched)
  foreach(source IN LISTS sources)
    if(source MATCHES "\\$<")
      list(APPEND kept "${source}")
      continue()
    endif()
    get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${dir}")
    tolva_unity_candidate("${dir}" "${path}" candidate)
    if(candidate)
      list(APPEND batched "${path}")
    else()
      list(APPEND kept "${source}")
    endif()
  endforeach()
  list(LENGTH batched count)
  if(count LESS 2)
    set_property(TARGET ${target} PROPERTY UNITY_BUILD OFF)
    return()
  endif()

  set(batch_dir "${binary_dir}/unity")
  set(roots)
  set(batches)
  set(text "")
  set(in_batch 0)
  foreach(path IN LISTS batched)
    # A source outside the checkout (a build folder elsewhere) is found below the build folder.
    set(root "")
    foreach(candidate IN ITEMS "${PROJECT_SOURCE_DIR}" "${PROJECT_BINARY_DIR}")
      string(FIND "${path}" "${candidate}/" at)
      if(NOT root AND at EQUAL 0)
        set(root "${candidate}")
      endif()
    endforeach()
    if(root)
      file(RELATIVE_PATH included "${root}" "${path}")
      list(APPEND roots "${root}")
    else()
      set(included "${path}")
    endif()
    string(APPEND text "#include \"${included}\"\n")
    math(EXPR in_batch "${in_batch} + 1")
    list(LENGTH batches index)
    if(in_batch EQUAL size)
      set(file "${batch_dir}/${target}_${index}.cxx")
      tolva_write_batch("${file}" "${text}")
      list(APPEND batches "${file}")
      set(text "")
      set(in_batch 0)
    endif()
  endforeach()
  if(in_batch GREATER 0)
    list(LENGTH batches index)
    set(file "${batch_dir}/${target}_${index}.cxx")
    tolva_write_batch("${file}" "${text}")
    list(APPEND batches "${file}")
  endif()
  list(REMOVE_DUPLICATES roots)
  set(search)
  foreach(root IN LISTS roots)
    list(APPEND search "-iquote${root}")
  endforeach()
  set_source_files_properties(${batches} DIRECTORY "${dir}" PROPERTIES COMPILE_OPTIONS "${search}")
  set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${batches})
  set_property(TARGET ${target} PROPERTY UNITY_BUILD OFF)
endfunction()

# Written only when the text changes, so that a new configure step compiles nothing again.
function(tolva_write_batch file text)
  file(CONFIGURE OUTPUT "${file}" CONTENT "/* generated: sources compiled as one translation unit */\n${text}" @ONLY)
endfunction()

function(tolva_relocatable_unity)
  tolva_targets_below("${PROJECT_SOURCE_DIR}" targets)
  foreach(target IN LISTS targets)
    tolva_unity_batches(${target})
  endforeach()
endfunction()
