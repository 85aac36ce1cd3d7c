# The kernel-cache tests run build/tools/mkcache.
add_dependencies(host_tests mkcache)
