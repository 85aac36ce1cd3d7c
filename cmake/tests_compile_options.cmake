# The tests' own files (and GoogleTest) compile at -O0, with the standard and GoogleTest
# headers parsed once into a precompiled header: they are most of what the two host trees
# compile, and optimising them buys little, since the code they test comes from the
# loader's libraries, simfw and the tools, which keep the build's -O1.
target_compile_options(host_tests PRIVATE -O0)
foreach(lib gtest gtest_main)
  target_compile_options(${lib} PRIVATE -O0)
endforeach()
target_precompile_headers(host_tests PRIVATE
  <gtest/gtest.h> <algorithm> <cstdint> <cstdio> <cstdlib> <cstring> <deque> <filesystem> <fstream>
  <functional> <list> <map> <memory> <optional> <random> <set> <sstream> <string> <vector>)

# These tests do heavy work in their own code (reference codecs, scans of all memory, big
# images) and run several times slower at -O0.
set(TESTS_KEEPING_O1 decompress/lzss_test.cpp decompress/lzvn_test.cpp unlock/handoff_secrets_test.cpp
                     tools/mkbootdisk_test.cpp tools/bootsim_readers_test.cpp)
list(TRANSFORM TESTS_KEEPING_O1 PREPEND ${CMAKE_SOURCE_DIR}/tests/)

# Once every cmake/tests_*.cmake has added its files: those tests, and what host_tests
# compiles from outside tests/ (tool and platform code), keep -O1. The header was
# precompiled at -O0, which the compiler does not mix with -O1, so they parse their own.
function(host_tests_keep_o1)
  get_target_property(sources host_tests SOURCES)
  set(keep ${TESTS_KEEPING_O1})
  foreach(src ${sources})
    if(NOT src IN_LIST TEST_SOURCES AND NOT src IN_LIST TEST_SUPPORT_SOURCES)
      list(APPEND keep ${src})
    endif()
  endforeach()
  set_property(SOURCE ${keep} APPEND PROPERTY COMPILE_OPTIONS -O1)
  set_property(SOURCE ${keep} PROPERTY SKIP_PRECOMPILE_HEADERS ON)
endfunction()
cmake_language(DEFER CALL host_tests_keep_o1)

# simfw keeps -O1 (every test runs on it); its standard headers are parsed once too.
target_precompile_headers(simfw PRIVATE
  <algorithm> <cstddef> <cstdint> <cstdlib> <cstring> <deque> <functional> <list> <map> <memory> <optional>
  <set> <stdexcept> <string> <unordered_map> <utility> <vector>)
