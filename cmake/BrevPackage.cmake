# brev_unity(<target> <switch>): with the switch on, the target's sources compile in batches of
# BREV_UNITY_BATCH_SIZE, each batch one translation unit that includes them in turn. The compiler then parses
# the headers they share and instantiates their templates once per batch instead of once per file, which is
# most of a file's compile time here. A source that cannot share a batch (a file-local name it must keep)
# sets SKIP_UNITY_BUILD_INCLUSION. CI turns the switches on in a way that still compiles every source on its
# own in one of its builds, so that a missing include is still caught (see scripts/test.sh).
function(brev_unity target switch)
  if(${switch})
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${BREV_UNITY_BATCH_SIZE})
    # In a batch every source is an included file, and GCC then warns about each class with a base from an
    # anonymous namespace (a test fixture's TEST_F classes, for one), as it would in a header.
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
endfunction()

# brev_package(<name> [DEPS <targets>...] [SOURCES <extra>...])
# One static library per package, target brev_<name>, built from the .cpp files of its directory.
# Headers are included as "<package>/<file>.h" relative to src/.
function(brev_package name)
  cmake_parse_arguments(P "" "" "DEPS;SOURCES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  list(APPEND srcs ${P_SOURCES})
  if(srcs)
    add_library(brev_${name} STATIC ${srcs})
    target_include_directories(brev_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(brev_${name} PUBLIC ${P_DEPS})
    brev_unity(brev_${name} BREV_UNITY_LIBS)
  else()
    add_library(brev_${name} INTERFACE)
    target_include_directories(brev_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(brev_${name} INTERFACE ${P_DEPS})
  endif()
endfunction()

# brev_unit_test(<package> [DEPS <targets>...])
# The GoogleTest suite of tests/unit/<package>/: every *_test.cpp there, one executable brev_<package>_test.
# Its tests carry the label "unit" (ctest -L unit runs the unit suites alone). With BREV_TEST_EACH_CASE (the
# default) every case is a ctest test of its own, run in a process of its own; without it, as in CI, the
# program runs once with all its cases (a sanitizer program's start costs about a second of processor time,
# which on 800 cases was most of the unit suites' time).
function(brev_unit_test name)
  cmake_parse_arguments(P "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  if(NOT srcs)
    return()
  endif()
  add_executable(brev_${name}_test ${srcs})
  # brev_unit_tests builds every unit suite (and what they run), without the other test programs.
  if(NOT TARGET brev_unit_tests)
    add_custom_target(brev_unit_tests)
  endif()
  add_dependencies(brev_unit_tests brev_${name}_test)
  target_link_libraries(brev_${name}_test PRIVATE brev_${name} ${P_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # With clang, a suite of five sources or more compiles a tenth to a fifth faster from one precompiled header
  # of GoogleTest and nlohmann-json (clang instantiates their templates once, in the header). GCC gains nothing
  # from it, and a smaller suite spends about as much on the header as it saves.
  list(LENGTH srcs source_count)
  if(BREV_TEST_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND source_count GREATER_EQUAL 5)
    target_precompile_headers(brev_${name}_test PRIVATE <gtest/gtest.h> <nlohmann/json.hpp> <functional> <map>
      <memory> <optional> <string> <vector>)
  endif()
  brev_unity(brev_${name}_test BREV_UNITY_TESTS)
  target_compile_definitions(brev_${name}_test PRIVATE
    BREV_TESTVECTORS_DIR="${BREV_TESTVECTORS_DIR}" BREV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  if(BREV_TEST_EACH_CASE)
    gtest_discover_tests(brev_${name}_test DISCOVERY_MODE PRE_TEST
      PROPERTIES ENVIRONMENT "BREV_TESTVECTORS_DIR=${BREV_TESTVECTORS_DIR}" LABELS unit)
  else()
    add_test(NAME brev_${name}_test COMMAND brev_${name}_test)
    set_tests_properties(brev_${name}_test PROPERTIES
      ENVIRONMENT "BREV_TESTVECTORS_DIR=${BREV_TESTVECTORS_DIR}" LABELS unit)
  endif()
endfunction()
