# Adds every immediate sub-folder of the current source folder that has its own
# CMakeLists.txt, so a new area needs no edit of a shared list.
# softphone_add_area_folders([FIRST <folders...>]): the FIRST folders are added
# before the others, in that order (folders that define libraries the others
# link must be known when a folder's test programs are bundled).
function(softphone_add_area_folders)
  cmake_parse_arguments(A "" "" "FIRST" ${ARGN})
  file(GLOB _children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _children)
  list(REMOVE_ITEM _children ${A_FIRST})
  list(PREPEND _children ${A_FIRST})
  foreach(_child IN LISTS _children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_child}/CMakeLists.txt)
      add_subdirectory(${_child})
    endif()
  endforeach()
endfunction()

# softphone_add_test(<name> SOURCES <files...> [LABELS <labels...>] [LIBS <libs...>]
#                    [TIMEOUT <seconds>] [ENVIRONMENT <k=v...>] [OWN_DISPLAY])
# One GoogleTest program registered as one CTest test. Tests link the core
# library and the shared test support. OWN_DISPLAY: the test runs on an X
# display of its own (tests/support/with_own_display.sh), for tests that drive
# the real pointer or keyboard.
function(softphone_add_test name)
  cmake_parse_arguments(T "OWN_DISPLAY" "TIMEOUT" "SOURCES;LABELS;LIBS;ENVIRONMENT" ${ARGN})
  softphone_add_test_program(${name} SOURCES ${T_SOURCES} LIBS ${T_LIBS})
  if(T_OWN_DISPLAY)
    add_test(NAME ${name} COMMAND ${CMAKE_SOURCE_DIR}/tests/support/with_own_display.sh $<TARGET_FILE:${name}>)
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES
    TIMEOUT ${T_TIMEOUT}
    LABELS "${T_LABELS}"
    ENVIRONMENT "SOFTPHONE_SOURCE_DIR=${CMAKE_SOURCE_DIR};SOFTPHONE_BINARY_DIR=${CMAKE_BINARY_DIR};LOCPATH=${SOFTPHONE_TEST_LOCPATH};${T_ENVIRONMENT}")
endfunction()

# softphone_add_test_program(<name> SOURCES <files...> [LIBS <libs...>])
# A GoogleTest program linked with the core library and the shared test
# support, registered as no CTest test (its caller does that). Compiled in
# its folder's bundle (cmake/SoftphoneTestBundles.cmake).
function(softphone_add_test_program name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  # The in-memory config box, listed by many programs, is compiled once
  # (softphone_memory_config_box in tests/support).
  set(_sources)
  foreach(_source IN LISTS T_SOURCES)
    get_filename_component(_path ${_source} ABSOLUTE)
    if(_path STREQUAL "${CMAKE_SOURCE_DIR}/tests/config_listening/memory_config_box.cc")
      list(APPEND T_LIBS softphone_memory_config_box)
    else()
      list(APPEND _sources ${_source})
    endif()
  endforeach()
  add_executable(${name} ${_sources})
  target_link_libraries(${name} PRIVATE softphone_test_support ${T_LIBS})
  softphone_bundle_test_program(${name})
endfunction()

# softphone_add_e2e_test(<name> SOURCES <files...> [LABELS <labels...>] [LIBS <libs...>]
#                        [TIMEOUT <seconds>])
# An end-to-end program (tests/support/e2e/app_e2e.h): the whole application
# in-process, run through with_keyring.sh (private HOME, session bus and
# keyring). The program itself is registered disabled as <name>_unwrapped.
function(softphone_add_e2e_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LABELS;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 180)
  endif()
  softphone_add_test(${name}_unwrapped SOURCES ${T_SOURCES} LABELS ${T_LABELS} TIMEOUT ${T_TIMEOUT}
                     LIBS softphone_e2e_test_support ${T_LIBS})
  add_dependencies(${name}_unwrapped pjsua-wrapper)
  set_tests_properties(${name}_unwrapped PROPERTIES DISABLED TRUE)
  add_test(NAME ${name}
           COMMAND ${CMAKE_SOURCE_DIR}/tests/stored_records/with_keyring.sh $<TARGET_FILE:${name}_unwrapped>)
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS};e2e"
                       ENVIRONMENT "SOFTPHONE_SOURCE_DIR=${CMAKE_SOURCE_DIR};SOFTPHONE_BINARY_DIR=${CMAKE_BINARY_DIR};LOCPATH=${SOFTPHONE_TEST_LOCPATH};LD_LIBRARY_PATH=${CMAKE_BINARY_DIR}/bin;SOFTPHONE_KEYRING_TIMEOUT=${T_TIMEOUT}")
endfunction()

# softphone_tests_in_source(<out_var> <source>)
# The "Suite.Case" names of the TEST/TEST_F cases in <source>, read from the
# file itself, so that a program run once per case never leaves a case out.
function(softphone_tests_in_source out_var source)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  file(STRINGS ${source} _lines REGEX "^TEST(_F)?\\(")
  set(_cases)
  foreach(_line IN LISTS _lines)
    if(_line MATCHES "^TEST(_F)?\\(([A-Za-z0-9_]+), *([A-Za-z0-9_]+)\\)")
      list(APPEND _cases "${CMAKE_MATCH_2}.${CMAKE_MATCH_3}")
    endif()
  endforeach()
  set(${out_var} ${_cases} PARENT_SCOPE)
endfunction()

# softphone_add_e2e_language(<e2e name> <test name> <LANG>)
# The end-to-end program of softphone_add_e2e_test(<e2e name> ...) once more
# as <test name>, under the desktop language <LANG> (say el_GR.UTF-8), with
# the original test's time limit and labels.
function(softphone_add_e2e_language e2e name language)
  add_test(NAME ${name}
           COMMAND ${CMAKE_SOURCE_DIR}/tests/stored_records/with_keyring.sh $<TARGET_FILE:${e2e}_unwrapped>)
  get_test_property(${e2e} TIMEOUT _timeout)
  get_test_property(${e2e} LABELS _labels)
  get_test_property(${e2e} ENVIRONMENT _environment)
  list(FILTER _environment EXCLUDE REGEX "^(LANG|LANGUAGE|LC_ALL|LC_MESSAGES)=")
  set_tests_properties(${name} PROPERTIES TIMEOUT ${_timeout} LABELS "${_labels}"
                       ENVIRONMENT "${_environment};LANG=${language};LANGUAGE=;LC_ALL=;LC_MESSAGES=")
endfunction()

# softphone_add_program_test(<name> SOURCES <files...> [LABELS <labels...>]
#                            [LIBS <libs...>] [TIMEOUT <seconds>])
# A test of the real program (tests/support/e2e/real_program.h) that starts
# build/bin/softphone in a process of its own; registered as
# softphone_add_e2e_test() does (through with_keyring.sh, the test program
# disabled as <name>_unwrapped), with a default time limit of 240 s.
function(softphone_add_program_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LABELS;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 240)
  endif()
  softphone_add_e2e_test(${name} SOURCES ${T_SOURCES} LABELS ${T_LABELS} TIMEOUT ${T_TIMEOUT} LIBS ${T_LIBS})
  target_include_directories(${name}_unwrapped PRIVATE ${CMAKE_SOURCE_DIR}/tests/stored_records)
  add_dependencies(${name}_unwrapped softphone)
endfunction()
