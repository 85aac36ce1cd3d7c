# The hibernation-image tests run build/tools/mkhibernate and read the restore stub.
add_dependencies(host_tests mkhibernate e2e_restore_stub)
