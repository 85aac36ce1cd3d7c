# The test kernel is built with the host tests, which read both variants with LLVM's
# tools and load them with the loader's Mach-O code.
include(${CMAKE_SOURCE_DIR}/cmake/e2e_testkernel.cmake)
add_dependencies(host_tests e2e_testkernel e2e_testkernel-pie machotool)
