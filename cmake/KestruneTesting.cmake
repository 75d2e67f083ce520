# One GoogleTest binary per library folder: every *_test.cpp under DIR, linked
# with LIBS. Tests sit beside the code they test; adding a test file needs no
# CMake edit. ctest still runs every test case in a process of its own
# (gtest_discover_tests), so one binary per folder only saves the compiler and
# the linker the work of a binary per file.
#
# NAME and SOURCES (relative to DIR) make a binary of just those files.
function(kestrune_add_tests dir)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  if(ARG_SOURCES)
    list(TRANSFORM ARG_SOURCES PREPEND ${dir}/ OUTPUT_VARIABLE test_sources)
  else()
    file(GLOB_RECURSE test_sources CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  endif()
  if(NOT test_sources)
    return()
  endif()
  if(ARG_NAME)
    set(name ${ARG_NAME})
  else()
    # marlet/src -> marlet_tests, KestruneCore -> KestruneCore_tests.
    file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${dir})
    string(REGEX REPLACE "/src$" "" folder "${folder}")
    string(REPLACE "/" "_" folder "${folder}")
    set(name ${folder}_tests)
  endif()

  add_executable(${name} ${test_sources})
  kestrune_unity_by_folder(${name} BATCH 6)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # The code under test keeps the build's optimisation; the test files
  # themselves compile in a quarter less time with less of both.
  target_compile_options(${name} PRIVATE -O1 -g1)
  target_compile_definitions(${name} PRIVATE
    KESTRUNE_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
    KESTRUNE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  # GoogleTest's header, and JSON where the code under test speaks it, are
  # parsed once per binary. Qt's headers are not: a header of them costs as
  # much to build and load as it saves.
  target_precompile_headers(${name} PRIVATE <gtest/gtest.h>)
  kestrune_links_json(speaks_json ${ARG_LIBS})
  if(speaks_json)
    target_precompile_headers(${name} PRIVATE <nlohmann/json.hpp>)
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${ARG_PROPERTIES})
endfunction()
