# platform.efi, the product that lets the loader boot on firmware with only standard UEFI:
# platform/ holds the vendor interfaces derived from standard ones and the loader start.
# The QEMU harness's shim links the same interface code (PLATFORM_LAYER_SOURCES, everything
# but the entry point) and adds its scenario models on top. The image is linked with the
# loader's own helpers, as the harness's programs are: from the loader's library, which
# efi_image links, so the linker takes what it reaches and nothing is compiled twice.
file(GLOB PLATFORM_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/platform/*.cpp)
set(PLATFORM_LAYER_SOURCES ${PLATFORM_SOURCES})
list(FILTER PLATFORM_LAYER_SOURCES EXCLUDE REGEX "/platform_main\\.cpp$")
efi_image(platform_efi ${CMAKE_BINARY_DIR}/efi/platform.efi EfiAppMain efi_application ${PLATFORM_SOURCES})
