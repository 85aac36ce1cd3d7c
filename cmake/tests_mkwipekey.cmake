# The wipe-key tests run build/tools/mkwipekey.
add_dependencies(host_tests mkwipekey)
