# Test programs compiled in bundles, one bundle per test folder.
#
# Most of a test source's compile goes into what every test source reads:
# the headers of GoogleTest, gtkmm, nlohmann::json and our own, and the
# templates they instantiate. Compiled one program at a time, about 300
# sources did that work about 300 times. A folder's programs are therefore
# compiled together into one program, its bundle ("test_bundle_<folder>"),
# in batches of a few sources each, and linked once.
#
# Every test program stays what it was for CTest and on the command line:
# `bin/<program>` is a small stand-in (tests/support/test_launcher.cc) that
# runs the bundle with a filter selecting the program's own suites, so
# add_test(), $<TARGET_FILE:<program>> and --gtest_filter work as before.
# The program's settings (include folders, libraries, dependencies) are
# taken over by its bundle.
#
# A program stays a program of its own (compiled as it is) when it cannot
# share a bundle: it has compile definitions or options of its own, no
# suite could be read from its sources, or a suite of it is already another
# program's in the same folder (the filter could not tell them apart).
#
# -DSOFTPHONE_TEST_BUNDLES=OFF builds every test program on its own.
option(SOFTPHONE_TEST_BUNDLES "Compile the test programs of a folder together (a cold build is much faster)" ON)
set(SOFTPHONE_TEST_BATCH_SIZE 16 CACHE STRING "Test sources per batch of a bundle")

# The suites that the TEST macros of <sources> define, into <out_var>.
function(_softphone_suites_in out_var)
  set(_suites)
  foreach(_source IN LISTS ARGN)
    if(NOT _source MATCHES "\\.cc$" OR NOT EXISTS ${_source})
      continue()
    endif()
    file(STRINGS ${_source} _lines REGEX "^(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\(")
    # A suite added to the source must reach its stand-in's filter.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_source})
    foreach(_line IN LISTS _lines)
      if(_line MATCHES "^[A-Z_]+\\(([A-Za-z0-9_]+),")
        list(APPEND _suites ${CMAKE_MATCH_1})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES _suites)
  set(${out_var} ${_suites} PARENT_SCOPE)
endfunction()

# The programs' absolute .cc sources, into <out_var>.
function(_softphone_program_sources program out_var)
  get_target_property(_dir ${program} SOURCE_DIR)
  get_target_property(_sources ${program} SOURCES)
  set(_out)
  foreach(_source IN LISTS _sources)
    if(NOT IS_ABSOLUTE ${_source})
      set(_source ${_dir}/${_source})
    endif()
    list(APPEND _out ${_source})
  endforeach()
  set(${out_var} ${_out} PARENT_SCOPE)
endfunction()

# softphone_keep_test_program_alone(<program>...)
# The programs are compiled on their own, never bundled: for a test that
# copies its program to another folder, where the bundle is not.
function(softphone_keep_test_program_alone)
  set_property(GLOBAL APPEND PROPERTY SOFTPHONE_TEST_ALONE ${ARGN})
endfunction()

# softphone_bundle_test_program(<program>)
# Called for each test program made (softphone_add_test_program()): at the
# end of the program's folder, its programs are bundled. The bundle is made
# in that folder, where the libraries it found (pkg-config's) are known.
function(softphone_bundle_test_program program)
  set_property(DIRECTORY APPEND PROPERTY SOFTPHONE_TEST_PROGRAMS_HERE ${program})
  get_property(_scheduled DIRECTORY PROPERTY SOFTPHONE_TEST_BUNDLING_SCHEDULED)
  if(NOT _scheduled)
    set_property(DIRECTORY PROPERTY SOFTPHONE_TEST_BUNDLING_SCHEDULED TRUE)
    cmake_language(DEFER CALL _softphone_bundle_folder)
  endif()
endfunction()

# The programs of the current folder into bundles; those that stay alone
# are compiled as they are.
function(_softphone_bundle_folder)
  get_property(_programs DIRECTORY PROPERTY SOFTPHONE_TEST_PROGRAMS_HERE)
  if(NOT SOFTPHONE_TEST_BUNDLES)
    set_property(GLOBAL APPEND PROPERTY SOFTPHONE_TEST_COMPILED ${_programs})
    return()
  endif()
  file(RELATIVE_PATH _folder ${CMAKE_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(MAKE_C_IDENTIFIER "${_folder}" _folder_id)
  get_property(_kept_alone GLOBAL PROPERTY SOFTPHONE_TEST_ALONE)
  get_directory_property(_folder_opts COMPILE_OPTIONS)
  set(_alone)
  set(_bundles)
  set(_double_sets)
  foreach(_program IN LISTS _programs)
    # A target's options start as its folder's.
    get_target_property(_defs ${_program} COMPILE_DEFINITIONS)
    get_target_property(_opts ${_program} COMPILE_OPTIONS)
    if("${_opts}" STREQUAL "${_folder_opts}")
      set(_opts)
    endif()
    _softphone_program_sources(${_program} _sources)
    _softphone_suites_in(_suites ${_sources})
    # A program that compiles sources of a library under test carries its
    # own copy of that code, which would stand in for the library's own in
    # every program of a bundle (the engine library's, loaded at run time).
    set(_own_copies ${_sources})
    list(FILTER _own_copies INCLUDE REGEX "^${CMAKE_SOURCE_DIR}/src/")
    # One bundle per set of libraries linked, leaving out our static ones
    # (a program takes only what it uses of them): a library linked into a
    # bundle (the fake engine library, a probe that stands in for calls of
    # the SIP stack) would stand in for the real one in every program of it.
    get_target_property(_libs ${_program} LINK_LIBRARIES)
    set(_doubles)
    foreach(_lib IN LISTS _libs)
      if(TARGET ${_lib})
        get_target_property(_type ${_lib} TYPE)
        if(_type STREQUAL "STATIC_LIBRARY")
          continue()
        endif()
      endif()
      list(APPEND _doubles ${_lib})
    endforeach()
    list(SORT _doubles)
    string(REPLACE ";" "," _doubles "${_doubles}")
    if(NOT "x${_doubles}" IN_LIST _double_sets)
      list(APPEND _double_sets "x${_doubles}")
    endif()
    list(FIND _double_sets "x${_doubles}" _set)
    set(_id ${_folder_id})
    if(_set GREATER 0)
      set(_id ${_folder_id}_${_set})
    endif()
    set(_clash FALSE)
    foreach(_suite IN LISTS _suites)
      if(_suite IN_LIST _suites_of_${_id})
        set(_clash TRUE)
      endif()
    endforeach()
    if(_defs OR _opts OR _own_copies OR NOT _suites OR _clash OR _program IN_LIST _kept_alone)
      list(APPEND _alone ${_program})
      continue()
    endif()
    if(NOT _id IN_LIST _bundles)
      list(APPEND _bundles ${_id})
    endif()
    list(APPEND _members_of_${_id} ${_program})
    list(APPEND _suites_of_${_id} ${_suites})
    set(_program_suites_${_program} ${_suites})
  endforeach()

  foreach(_id IN LISTS _bundles)
    list(LENGTH _members_of_${_id} _count)
    if(_count LESS 2)
      list(APPEND _alone ${_members_of_${_id}})
    else()
      _softphone_make_bundle(test_bundle_${_id} "${_members_of_${_id}}")
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY SOFTPHONE_TEST_COMPILED ${_alone})
endfunction()

# Call once, after every test folder was added: every compiled test program
# (a bundle or one alone) reuses the precompiled header of the test support
# (tests/support/test_pch.h), made once: a program's own would cost more
# than it saves. Without it they get the declaration of the assets folder
# on their own (src/core/softphone_assets_dir.h).
function(softphone_finish_test_programs)
  get_property(_compiled GLOBAL PROPERTY SOFTPHONE_TEST_COMPILED)
  foreach(_program IN LISTS _compiled)
    if(SOFTPHONE_TEST_PCH)
      target_precompile_headers(${_program} REUSE_FROM softphone_test_support)
    else()
      target_compile_options(${_program} PRIVATE "SHELL:-include softphone_assets_dir.h")
    endif()
  endforeach()
endfunction()

# What a batch of <unity_dir> holds of <source>, the <index>th of its
# bundle: <head_var> the source's #include and #define lines, which the
# batch reads before any source; <text_var> the source itself, read inside
# a namespace of its own, so that its file-local names never meet another
# source's (its own #include lines then find their headers read already).
function(_softphone_batch_entry source unity_dir index head_var text_var)
  get_filename_component(_dir ${source} DIRECTORY)
  file(RELATIVE_PATH _rel ${unity_dir} ${source})
  file(STRINGS ${source} _lines REGEX "^[ \t]*#[ \t]*(include|define)[ \t]")
  set(_head "")
  foreach(_line IN LISTS _lines)
    # A header beside the source is named by its path from the batch.
    if(_line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
      set(_beside ${_dir}/${CMAKE_MATCH_1})
      if(EXISTS ${_beside} AND NOT IS_DIRECTORY ${_beside})
        file(RELATIVE_PATH _header ${unity_dir} ${_beside})
        set(_line "#include \"${_header}\"")
      endif()
    endif()
    string(APPEND _head "${_line}\n")
  endforeach()
  set(_text "namespace softphone_test_source_${index} {\n#include \"${_rel}\"\n}  // namespace softphone_test_source_${index}\n")
  set(${head_var} "${_head}" PARENT_SCOPE)
  set(${text_var} "${_text}" PARENT_SCOPE)
endfunction()

# The bundle <bundle> of the programs <members>; each member becomes its
# stand-in.
function(_softphone_make_bundle bundle members)
  set(_unity_dir ${CMAKE_CURRENT_BINARY_DIR}/${bundle}_batches)
  set(_sources)
  set(_libraries)
  set(_includes)
  set(_depends)
  foreach(_program IN LISTS members)
    _softphone_program_sources(${_program} _own)
    list(APPEND _sources ${_own})
    get_target_property(_libs ${_program} LINK_LIBRARIES)
    get_target_property(_incs ${_program} INCLUDE_DIRECTORIES)
    get_target_property(_deps ${_program} MANUALLY_ADDED_DEPENDENCIES)
    foreach(_var _libs _incs _deps)
      if(NOT ${_var})
        set(${_var})
      endif()
    endforeach()
    list(APPEND _libraries ${_libs})
    list(APPEND _includes ${_incs})
    list(APPEND _depends ${_deps})
  endforeach()
  foreach(_var _sources _libraries _includes _depends)
    list(REMOVE_DUPLICATES ${_var})
  endforeach()

  # Test sources in batches, each in a namespace of its own. The others
  # each on their own: sources whose names are not all their own (they
  # implement a header beside them or open a named namespace), sources of
  # the libraries under test, generated ones, and those that read the X11
  # headers, whose global names (Screen, None, Status) clash with ours.
  set(_batchable)
  set(_single)
  foreach(_source IN LISTS _sources)
    get_source_file_property(_generated ${_source} GENERATED)
    get_filename_component(_dir ${_source} DIRECTORY)
    get_filename_component(_stem ${_source} NAME_WE)
    set(_shared)
    if(EXISTS ${_source})
      file(STRINGS ${_source} _shared REGEX
           "^(namespace [A-Za-z_][A-Za-z0-9_:]*[ \t]*{|#[ \t]*include[ \t]*[<\"](X11/|gtk/gtkx\\.h|gdk/gdkx\\.h))")
    endif()
    if(_source MATCHES "^${CMAKE_SOURCE_DIR}/tests/.*\\.cc$" AND NOT _generated AND NOT _shared
       AND NOT EXISTS ${_dir}/${_stem}.h)
      list(APPEND _batchable ${_source})
    else()
      list(APPEND _single ${_source})
    endif()
  endforeach()
  list(SORT _batchable)
  list(LENGTH _batchable _count)
  set(_batch_files)
  if(_count GREATER 0)
    math(EXPR _batches "(${_count} + ${SOFTPHONE_TEST_BATCH_SIZE} - 1) / ${SOFTPHONE_TEST_BATCH_SIZE}")
    math(EXPR _per "(${_count} + ${_batches} - 1) / ${_batches}")
    set(_index 0)
    set(_batch 0)
    set(_head "")
    set(_text "")
    foreach(_source IN LISTS _batchable)
      _softphone_batch_entry(${_source} ${_unity_dir} ${_index} _source_head _source_text)
      string(APPEND _head "${_source_head}")
      string(APPEND _text "${_source_text}")
      math(EXPR _index "${_index} + 1")
      math(EXPR _in_batch "${_index} % ${_per}")
      if(_in_batch EQUAL 0 OR _index EQUAL _count)
        set(_file ${_unity_dir}/batch_${_batch}.cc)
        _softphone_write_if_changed(${_file}
          "// Generated by cmake/SoftphoneTestBundles.cmake: test sources of ${bundle}, one compile.\n${_head}\n${_text}")
        list(APPEND _batch_files ${_file})
        math(EXPR _batch "${_batch} + 1")
        set(_head "")
        set(_text "")
      endif()
    endforeach()
  endif()
  _softphone_remove_stale_batches(${_unity_dir} "${_batch_files}")

  add_executable(${bundle} ${_batch_files} ${_single})
  # GCC takes the included sources for headers and would warn of their
  # file-local types in members (e.g. coroutine frames).
  set_source_files_properties(${_batch_files} PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
  target_link_libraries(${bundle} PRIVATE ${_libraries})
  target_include_directories(${bundle} PRIVATE ${_includes})
  if(_depends)
    add_dependencies(${bundle} ${_depends})
  endif()
  set_property(GLOBAL APPEND PROPERTY SOFTPHONE_TEST_COMPILED ${bundle})

  # Each member: its stand-in, which runs the bundle on its suites.
  set(_launcher_dir ${CMAKE_CURRENT_BINARY_DIR}/test_launchers)
  foreach(_program IN LISTS members)
    string(REPLACE ";" ":" _suites "${_program_suites_${_program}}")
    set(_file ${_launcher_dir}/${_program}.cc)
    _softphone_write_if_changed(${_file}
      "// Generated by cmake/SoftphoneTestBundles.cmake: ${_program} runs these suites of ${bundle}.\nextern const char softphone_test_bundle[] = \"${bundle}\";\nextern const char softphone_test_suites[] = \"${_suites}\";\n")
    set_property(TARGET ${_program} PROPERTY SOURCES ${_file})
    set_property(TARGET ${_program} PROPERTY LINK_LIBRARIES softphone_test_launcher)
    set_property(TARGET ${_program} PROPERTY INCLUDE_DIRECTORIES "")
    add_dependencies(${_program} ${bundle})
  endforeach()
endfunction()
