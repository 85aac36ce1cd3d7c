# Every fuzz target is also built without libFuzzer as fuzz_replay_NAME, which runs files
# through the target's entry; the host tests replay fuzz/regressions/NAME/ with it.
file(GLOB FUZZ_REPLAY_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*_fuzz.cpp)
set(FUZZ_REPLAY_TARGETS)
# The entry is the same for every target: compiled once. Like the tests' own code, the
# targets' entries compile at -O0; what they call keeps the build's -O1.
add_library(fuzz_replay_main OBJECT ${CMAKE_SOURCE_DIR}/fuzz/replay/replay_main.cpp)
target_compile_options(fuzz_replay_main PRIVATE -O0)
foreach(src ${FUZZ_REPLAY_SOURCES})
  get_filename_component(base ${src} NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" name ${base})
  add_executable(fuzz_replay_${name} ${src} $<TARGET_OBJECTS:fuzz_replay_main>)
  target_compile_options(fuzz_replay_${name} PRIVATE -O0)
  target_link_libraries(fuzz_replay_${name} PRIVATE simfw)
  if(TARGET tools_lib)
    target_link_libraries(fuzz_replay_${name} PRIVATE tools_lib)
  endif()
  set_target_properties(fuzz_replay_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz_replay)
  list(APPEND FUZZ_REPLAY_TARGETS fuzz_replay_${name})
endforeach()
if(FUZZ_REPLAY_TARGETS)
  add_dependencies(host_tests ${FUZZ_REPLAY_TARGETS})
endif()
target_compile_definitions(host_tests PRIVATE DIDA_FUZZ_REPLAY_DIR="${CMAKE_BINARY_DIR}/fuzz_replay")
