# libFuzzer targets: every fuzz/NAME_fuzz.cpp becomes fuzz_NAME, linked with the loader's
# host library and the simulated firmware, all built with ASan and UBSan.
if(DIDA_FUZZ)
  file(GLOB FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*_fuzz.cpp)
  foreach(src ${FUZZ_SOURCES})
    get_filename_component(base ${src} NAME_WE)
    string(REGEX REPLACE "_fuzz$" "" name ${base})
    add_executable(fuzz_${name} ${src})
    target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(fuzz_${name} PRIVATE simfw)
    if(TARGET tools_lib)
      target_link_libraries(fuzz_${name} PRIVATE tools_lib)
    endif()
    set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  endforeach()
  # The USB debug port's model and the register dispatch in front of it (simfw's debug
  # machine) are hardware stand-ins run a register access at a time, thousands an input:
  # built optimised and without UBSan, whose checks there would look at simfw's own
  # arithmetic rather than the loader's, they cost an input much less. ASan stays on them,
  # and the firmware services, where the loader's pointers and requests arrive, keep both.
  set_source_files_properties(${CMAKE_SOURCE_DIR}/tests/simfw/sim_ehci_debug_port.cpp
                              ${CMAKE_SOURCE_DIR}/tests/simfw/sim_debugger.cpp
                              PROPERTIES COMPILE_OPTIONS "-O2;-fno-sanitize=undefined")
  foreach(lib ${LOADER_HOST_LIBRARIES})
    target_compile_options(${lib} PRIVATE -fsanitize=fuzzer-no-link)
  endforeach()
endif()
