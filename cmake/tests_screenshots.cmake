# The screenshot tests run the host renderer of the QEMU screenshots.
add_dependencies(host_tests screenrender)
# The image file the configured-logo scenario names as its "Boot Logo": the renderer writes
# it, so that the QEMU boot and the host rendering decode the same bytes.
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/e2e/dida-logo.simg
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/e2e
  COMMAND $<TARGET_FILE:screenrender> --logo-file ${CMAKE_BINARY_DIR}/e2e/dida-logo.simg
  DEPENDS screenrender COMMENT "e2e: the configured logo's image file" VERBATIM)
add_custom_target(e2e_configured_logo ALL DEPENDS ${CMAKE_BINARY_DIR}/e2e/dida-logo.simg)
