# kvz_add_library(<name> SOURCES ... [LIBS ...])
#   An internal static library, position independent, of one component folder.
function(kvz_add_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_link_libraries(${name} PUBLIC ${A_LIBS})
endfunction()

# Options of the test programs' own sources only (not of the code under test). Every build, the
# README's commands, a plain cmake build and CI alike, compiles the test sources at -O1: most of
# the build's time goes to them and little of the tests' time.
set(KVZ_TEST_COMPILE_OPTIONS "-O1" CACHE STRING "Compile options of the test programs' own sources")

# One precompiled header for every test program: GoogleTest, GoogleMock and the standard headers
# the tests share are read once per build, not once per test source.
option(KVZ_TEST_PCH "Precompile the test programs' common headers" ON)
if(KVZ_TEST_PCH AND NOT TARGET kvz_test_pch)
  file(WRITE ${CMAKE_BINARY_DIR}/kvz-test-pch.cpp "// The test programs' precompiled header.\n")
  add_library(kvz_test_pch OBJECT ${CMAKE_BINARY_DIR}/kvz-test-pch.cpp)
  # Compiled as the test programs are (position independent executables, the compiler's default).
  set_target_properties(kvz_test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_link_libraries(kvz_test_pch PRIVATE GTest::gmock GTest::gtest)
  target_compile_options(kvz_test_pch PRIVATE ${KVZ_TEST_COMPILE_OPTIONS})
  target_precompile_headers(kvz_test_pch PRIVATE
    <gmock/gmock.h> <gtest/gtest.h>
    <algorithm> <atomic> <chrono> <cstdint> <filesystem> <fstream> <functional> <future> <map>
    <memory> <mutex> <optional> <set> <sstream> <string> <thread> <unordered_map> <vector>)
endif()

# kvz_add_gtest(<name> LABEL <label>... SOURCES ... [LIBS ...] [TIMEOUT <s>] [COST <n>]
#               [HEAVY <regex>])
#   One GoogleTest program of a folder, registered with CTest under its labels: its layer's label
#   (so that `ctest -L <layer>` selects the whole layer), then any narrower one.
#   Most cases wait on peers, pauses and child programs rather than the processor, and CTest runs
#   many at once (scripts/test.sh). A case whose full name matches HEAVY keeps a processor busy
#   (or moves much data): it takes one slot of the resource "cpu" and is labelled "heavy", so that
#   a run with a resource file of one slot per core (scripts/test.sh) runs at most that many of
#   them at once; they start before the other cases. COST orders a fresh run: the higher first
#   (long end-to-end programs).
function(kvz_add_gtest name)
  cmake_parse_arguments(A "" "TIMEOUT;COST;HEAVY" "LABEL;SOURCES;LIBS" ${ARGN})
  # Every program has the suite's own main (tests/support/test-main.cpp): no child outlives it.
  add_executable(${name} ${A_SOURCES} ${CMAKE_SOURCE_DIR}/tests/support/test-main.cpp)
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gmock GTest::gtest Threads::Threads)
  target_compile_options(${name} PRIVATE ${KVZ_TEST_COMPILE_OPTIONS})
  if(KVZ_TEST_PCH)
    target_precompile_headers(${name} REUSE_FROM kvz_test_pch)
  endif()
  # CTest's limit per case only guards against a hang (every wait in a case is bounded itself, by
  # a guard that stretches with the machine's load: tests/support/wait.h): at least ten minutes of
  # an idle machine, times KVZ_TEST_TIME_SCALE as CTest reads the tests (scripts/test.sh sets it
  # from the cores and the load), so that a busy machine never fails a long case.
  if(NOT A_TIMEOUT OR A_TIMEOUT LESS 600)
    set(A_TIMEOUT 600)
  endif()
  if(NOT A_COST)
    set(A_COST 0)
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    DISCOVERY_TIMEOUT 60)
  # List-valued properties do not survive the discovery script's argument passing: a file CTest
  # reads after the discovery's own sets them on the discovered tests (${name}_TESTS).
  set(_env "KVZ_BIN_DIR=${CMAKE_BINARY_DIR}/bin" "KVZ_LIB_DIR=${CMAKE_BINARY_DIR}/lib"
           "KVZ_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  set(_props "${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake")
  set(_heavy "")
  if(A_HEAVY)
    # The heavy cases take turns on few slots: started before the rest, so that they do not come last.
    math(EXPR _heavy_cost "${A_COST} + 1000")
    set(_heavy
      "  foreach(_t IN LISTS ${name}_TESTS)\n"
      "    if(_t MATCHES [==[${A_HEAVY}]==])\n"
      "      set_tests_properties(\"\${_t}\" PROPERTIES LABELS [==[${A_LABEL};heavy]==] RESOURCE_GROUPS cpu:1 COST ${_heavy_cost})\n"
      "    endif()\n"
      "  endforeach()\n")
  endif()
  file(WRITE "${_props}"
    "if(${name}_TESTS)\n"
    "  set(_scale 1)\n"
    "  if(\"\$ENV{KVZ_TEST_TIME_SCALE}\" MATCHES \"^[1-9][0-9]*$\")\n"
    "    set(_scale \"\$ENV{KVZ_TEST_TIME_SCALE}\")\n"
    "  endif()\n"
    "  math(EXPR _timeout \"${A_TIMEOUT} * \${_scale}\")\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS [==[${A_LABEL}]==] ENVIRONMENT [==[${_env}]==] COST ${A_COST} TIMEOUT \${_timeout})\n"
    ${_heavy}
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_props}")
endfunction()

# kvz_glob_library(<name> [LIBS ...])
#   The folder's library from every .cpp beside its CMakeLists.txt, so that new files
#   join without editing it; an interface library while the folder has no source yet.
function(kvz_glob_library name)
  cmake_parse_arguments(A "" "" "LIBS" ${ARGN})
  file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(_src)
    add_library(${name} STATIC ${_src})
    target_link_libraries(${name} PUBLIC ${A_LIBS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${A_LIBS})
  endif()
endfunction()

# kvz_glob_gtest(<name> LABEL <label>... [LIBS ...] [TIMEOUT <s>] [COST <n>] [HEAVY <regex>])
#   The folder's test program from every .cpp beside its CMakeLists.txt.
function(kvz_glob_gtest name)
  cmake_parse_arguments(A "" "TIMEOUT;COST;HEAVY" "LABEL;LIBS" ${ARGN})
  file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(_src)
    kvz_add_gtest(${name} LABEL ${A_LABEL} TIMEOUT "${A_TIMEOUT}" COST "${A_COST}" HEAVY "${A_HEAVY}"
                  SOURCES ${_src} LIBS ${A_LIBS})
  endif()
endfunction()
