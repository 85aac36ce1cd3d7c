# The screenshot tests run the host renderer of the QEMU screenshots.
add_dependencies(host_tests screenrender)
