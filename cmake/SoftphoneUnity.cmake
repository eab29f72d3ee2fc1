# Batched ("unity") compilation of a library's sources.
#
# With -O2 -g most of an object's time goes into the templates its headers
# bring (the standard library, nlohmann::json, glibmm/gtkmm, our coroutine
# tasks) and into their code, made again for every object. Compiled a few at
# a time, sources of one folder share that work: a cold build of the
# libraries takes well under half the time.
#
# The batches are our own generated files, not CMake's UNITY_BUILD, for two
# reasons:
# - they name their sources by paths relative to the batch file, so a clone
#   in another folder produces the same text and hits the compiler cache;
# - every source of a batch gets its own name for the file-local logger
#   (`kLog`, found in most sources), which would otherwise be defined twice.
# Sources that cannot share a translation unit stay single: those with
# compile settings of their own, generated ones, those with a file-scope
# `using namespace` (it would reach the following sources) and those listed
# in SOFTPHONE_UNITY_SINGLE (other clashing file-local names).
#
# -DSOFTPHONE_UNITY_BUILD=OFF compiles every source on its own (for work on
# single files: a change then recompiles one source, not its batch).
# SOFTPHONE_UNITY_ROOT: the tree whose sources may be batched (the project's
# own; the fuzz sub-build sets it to the project it compiles sources of).
option(SOFTPHONE_UNITY_BUILD "Compile the libraries' sources in batches (a cold build is much faster)" ON)
set(SOFTPHONE_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per batch of a batched library build")
if(NOT SOFTPHONE_UNITY_ROOT)
  set(SOFTPHONE_UNITY_ROOT ${CMAKE_SOURCE_DIR})
endif()

# Writes <file> with <text> unless it holds that already (so a new
# configure rebuilds nothing).
function(_softphone_write_if_changed file text)
  set(_old "")
  if(EXISTS ${file})
    file(READ ${file} _old)
  endif()
  if(NOT _old STREQUAL text)
    file(WRITE ${file} "${text}")
  endif()
endfunction()

# Removes the generated batches in <dir> that are not among <kept>.
function(_softphone_remove_stale_batches dir kept)
  file(GLOB _stale ${dir}/*.cc)
  foreach(_file IN LISTS _stale)
    if(NOT _file IN_LIST kept)
      file(REMOVE ${_file})
    endif()
  endforeach()
endfunction()

# softphone_unity_sources(<target> [SINGLE <sources...>])
# Call after all sources have been added to <target>. SINGLE: sources (paths
# absolute or relative to the target's folder) always compiled on their own.
function(softphone_unity_sources target)
  if(NOT SOFTPHONE_UNITY_BUILD)
    return()
  endif()
  cmake_parse_arguments(U "" "" "SINGLE" ${ARGN})
  get_target_property(_target_dir ${target} SOURCE_DIR)
  get_target_property(_sources ${target} SOURCES)
  set(_single)
  foreach(_s IN LISTS U_SINGLE)
    if(NOT IS_ABSOLUTE ${_s})
      set(_s ${_target_dir}/${_s})
    endif()
    list(APPEND _single ${_s})
  endforeach()

  # The batchable sources and the number of them in each folder.
  set(_batchable)
  foreach(_src IN LISTS _sources)
    if(NOT _src MATCHES "\\.cc$")
      continue()
    endif()
    if(NOT IS_ABSOLUTE ${_src})
      set(_src ${_target_dir}/${_src})
    endif()
    get_source_file_property(_generated ${_src} GENERATED)
    get_source_file_property(_defs ${_src} COMPILE_DEFINITIONS)
    get_source_file_property(_opts ${_src} COMPILE_OPTIONS)
    get_source_file_property(_incs ${_src} INCLUDE_DIRECTORIES)
    if(_generated OR _defs OR _opts OR _incs OR _src IN_LIST _single OR NOT EXISTS ${_src}
       OR NOT _src MATCHES "^${SOFTPHONE_UNITY_ROOT}/" OR _src MATCHES "^${CMAKE_BINARY_DIR}/")
      continue()
    endif()
    file(STRINGS ${_src} _using REGEX "^using namespace ")
    if(_using)
      continue()
    endif()
    list(APPEND _batchable ${_src})
    get_filename_component(_folder ${_src} DIRECTORY)
    string(MAKE_C_IDENTIFIER "${_folder}" _id)
    if(NOT DEFINED _count_${_id})
      set(_count_${_id} 0)
    endif()
    math(EXPR _count_${_id} "${_count_${_id}} + 1")
  endforeach()

  # Folder -> its sources; a folder's only source joins its parent folder's.
  set(_folders)
  foreach(_src IN LISTS _batchable)
    get_filename_component(_folder ${_src} DIRECTORY)
    string(MAKE_C_IDENTIFIER "${_folder}" _id)
    if(_count_${_id} EQUAL 1)
      get_filename_component(_folder ${_folder} DIRECTORY)
    endif()
    file(RELATIVE_PATH _key ${SOFTPHONE_UNITY_ROOT} ${_folder})
    string(MAKE_C_IDENTIFIER "${_key}" _key)
    if(NOT _key IN_LIST _folders)
      list(APPEND _folders ${_key})
      set(_in_${_key})
    endif()
    list(APPEND _in_${_key} ${_src})
  endforeach()

  set(_unity_dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_unity)
  set(_written)
  set(_in_batches)
  foreach(_key IN LISTS _folders)
    list(SORT _in_${_key})
    list(LENGTH _in_${_key} _count)
    if(_count LESS 2)
      continue()
    endif()
    # Batches of nearly equal size, none above the set size.
    math(EXPR _batches "(${_count} + ${SOFTPHONE_UNITY_BATCH_SIZE} - 1) / ${SOFTPHONE_UNITY_BATCH_SIZE}")
    math(EXPR _per "(${_count} + ${_batches} - 1) / ${_batches}")
    set(_index 0)
    set(_batch 0)
    set(_text "")
    set(_members)
    foreach(_src IN LISTS _in_${_key})
      file(RELATIVE_PATH _rel ${_unity_dir} ${_src})
      math(EXPR _index "${_index} + 1")
      string(APPEND _text "#define kLog softphone_unity_log_${_index}\n#include \"${_rel}\"\n#undef kLog\n")
      list(APPEND _members ${_src})
      list(LENGTH _members _n)
      if(_n EQUAL _per OR _index EQUAL _count)
        set(_file ${_unity_dir}/${_key}_${_batch}.cc)
        set(_text "// Generated by cmake/SoftphoneUnity.cmake: several sources of ${target}, one compile.\n${_text}")
        _softphone_write_if_changed(${_file} "${_text}")
        list(APPEND _in_batches ${_members})
        # GCC takes the included sources for headers and would warn of
        # their file-local types in members (e.g. coroutine frames).
        if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
          set_source_files_properties(${_file} PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
        endif()
        list(APPEND _written ${_file})
        math(EXPR _batch "${_batch} + 1")
        set(_text "")
        set(_members)
      endif()
    endforeach()
  endforeach()

  # A batched source leaves the target's own list (not marked as a header:
  # that mark holds for every target of the folder, and another target may
  # compile the same source on its own).
  set(_kept)
  foreach(_src IN LISTS _sources)
    set(_path ${_src})
    if(NOT IS_ABSOLUTE ${_path})
      set(_path ${_target_dir}/${_path})
    endif()
    if(NOT _path IN_LIST _in_batches)
      list(APPEND _kept ${_src})
    endif()
  endforeach()
  set_property(TARGET ${target} PROPERTY SOURCES ${_kept} ${_written})

  # Batches of folders that lost sources since the last configure go away.
  _softphone_remove_stale_batches(${_unity_dir} "${_written}")
endfunction()
