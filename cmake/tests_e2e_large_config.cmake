# The configuration file of distinct keys that the large-config scenario boots with.
set(E2E_LARGE_CONFIG ${CMAKE_BINARY_DIR}/e2e/config-distinct-keys.plist)
add_custom_command(OUTPUT ${E2E_LARGE_CONFIG}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/e2e
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/plist/make_distinct_keys.py ${E2E_LARGE_CONFIG} 1572864
  DEPENDS ${CMAKE_SOURCE_DIR}/tests/plist/make_distinct_keys.py
  COMMENT "e2e: a 1.5 MiB configuration file of distinct keys" VERBATIM)
add_custom_target(e2e_large_config ALL DEPENDS ${E2E_LARGE_CONFIG})
