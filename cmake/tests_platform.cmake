# platform.efi's interfaces, tested on the simulated firmware with the loader's own
# consumers of them (everything of platform/ but its entry point).
file(GLOB PLATFORM_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/platform/*.cpp)
list(FILTER PLATFORM_TEST_SOURCES EXCLUDE REGEX "/platform_main\\.cpp$")
target_sources(host_tests PRIVATE ${PLATFORM_TEST_SOURCES})
