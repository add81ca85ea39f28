# trovik_library(NAME SOURCE...): a static library of the given sources; everything under
# src/ includes its headers by their path below src/ ("server/mod.hpp").
function(trovik_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
endfunction()

# trovik_unit_test(NAME SOURCES file... LIBS target...): one GoogleTest executable; its
# tests find the source tree and tests/fixtures through two definitions.
function(trovik_unit_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    TROVIK_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    TROVIK_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures")
  gtest_discover_tests(${name} PROPERTIES LABELS unit DISCOVERY_TIMEOUT 60)
endfunction()

# GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames, which bring
# their own operator new and delete. Every library whose headers hand out Asio coroutines
# links this publicly, so that the code awaiting them is spared too.
add_library(trovik_coroutine_warnings INTERFACE)
target_compile_options(trovik_coroutine_warnings INTERFACE
  $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
