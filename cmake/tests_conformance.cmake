# The conformance table runs on simfw inside the host tests (and on real firmware in the
# probe image, see efi_image.cmake).
target_sources(host_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/conformance/conformance_cases.cpp)
