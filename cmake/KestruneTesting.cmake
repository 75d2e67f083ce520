# One GoogleTest binary per *_test.cpp file under DIR, linked with LIBS.
# Tests sit beside the code they test; adding a test file needs no CMake edit.
function(kestrune_add_tests dir)
  cmake_parse_arguments(ARG "" "" "LIBS;PROPERTIES" ${ARGN})
  file(GLOB_RECURSE test_sources CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  foreach(src IN LISTS test_sources)
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    # The code under test keeps the build's optimisation; the test files
    # themselves compile in a quarter less time with less of both.
    target_compile_options(${name} PRIVATE -O1 -g1)
    target_compile_definitions(${name} PRIVATE
      KESTRUNE_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
      KESTRUNE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    gtest_discover_tests(${name}
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
      DISCOVERY_TIMEOUT 60
      PROPERTIES ${ARG_PROPERTIES})
  endforeach()
endfunction()
