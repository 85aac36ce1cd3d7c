# The harness's runtime variable store is plain code; the host tests run it directly.
target_sources(host_tests PRIVATE ${CMAKE_SOURCE_DIR}/e2e/efi/runtimevariables/variable_store.cpp)
