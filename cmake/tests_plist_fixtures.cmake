# Property lists written by Python's plistlib, and the values the reader must give for
# them, generated into the build directory for the property-list tests.
find_program(PLIST_FIXTURE_PYTHON python3 REQUIRED)
set(PLIST_FIXTURE_DIR ${CMAKE_BINARY_DIR}/plist_fixtures)
set(PLIST_FIXTURE_SCRIPT ${CMAKE_SOURCE_DIR}/tests/plist/make_fixtures.py)
add_custom_command(OUTPUT ${PLIST_FIXTURE_DIR}/expected.txt
  COMMAND ${PLIST_FIXTURE_PYTHON} ${PLIST_FIXTURE_SCRIPT} ${PLIST_FIXTURE_DIR}
  DEPENDS ${PLIST_FIXTURE_SCRIPT}
  COMMENT "plist fixtures from plistlib" VERBATIM)
add_custom_target(plist_fixtures DEPENDS ${PLIST_FIXTURE_DIR}/expected.txt)
add_dependencies(host_tests plist_fixtures)
target_compile_definitions(host_tests PRIVATE PLIST_FIXTURE_DIR="${PLIST_FIXTURE_DIR}")
