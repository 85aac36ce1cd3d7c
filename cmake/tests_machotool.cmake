# The Mach-O tests run build/tools/machotool and read its output with LLVM's tools.
add_dependencies(host_tests machotool)
