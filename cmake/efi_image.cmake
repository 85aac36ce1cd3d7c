# The firmware image: the loader's sources compiled by clang for IA32 UEFI, archived once
# and linked by lld-link into a relocatable PE32 EFI application with no imports.
find_program(EFI_CXX clang++ REQUIRED)
find_program(EFI_LINK lld-link REQUIRED)

set(EFI_CXX_FLAGS
  --target=i686-unknown-windows -std=c++20 -ffreestanding -fno-exceptions -fno-rtti
  -fno-threadsafe-statics -fno-stack-protector -mno-stack-arg-probe -fno-asynchronous-unwind-tables
  -march=i686 -mno-mmx -mno-sse -mno-sse2 -O2 -Wall -Wextra -Werror -DDIDA_TARGET=1
  -I${CMAKE_SOURCE_DIR} -I${THUNK64_GENERATED_DIR})
# The preferred load address is high: firmware that honours it when the pages are free
# (OVMF does) would otherwise load the image at the linker's default of 4 MiB, in the
# middle of the low memory where the kernel and its hand-off are placed.
set(EFI_LINK_FLAGS /nodefaultlib /machine:x86 /safeseh:no /dynamicbase
  /fixed:no /nxcompat:no /debug:none /opt:ref /base:0x10000000)

# efi_compile(DIR VAR SOURCES...): each source compiled once for the firmware into
# efi/obj/DIR/, with DWARF (a linked image keeps it only when asked); VAR gets the objects.
function(efi_compile dir var)
  set(objects)
  foreach(src ${ARGN})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
    string(REPLACE "/" "_" flat ${rel})
    set(obj ${CMAKE_BINARY_DIR}/efi/obj/${dir}/${flat}.obj)
    add_custom_command(OUTPUT ${obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/efi/obj/${dir}
      COMMAND ${EFI_CXX} ${EFI_CXX_FLAGS} -gdwarf-4 -MD -MF ${obj}.d -c ${src} -o ${obj}
      DEPENDS ${src} DEPFILE ${obj}.d
      COMMENT "efi: ${rel}" VERBATIM)
    list(APPEND objects ${obj})
  endforeach()
  set(${var} ${objects} PARENT_SCOPE)
endfunction()

# The loader's sources, compiled once and kept in one library: dida.zur and every image
# below link against it, and the linker takes only the members an image reaches.
find_program(EFI_LIB llvm-lib REQUIRED)
set(LOADER_EFI_LIBRARY ${CMAKE_BINARY_DIR}/efi/dida_loader.lib)
efi_compile(loader loader_objects ${LOADER_TARGET_SOURCES})
add_custom_command(OUTPUT ${LOADER_EFI_LIBRARY}
  COMMAND ${CMAKE_COMMAND} -E rm -f ${LOADER_EFI_LIBRARY}
  COMMAND ${EFI_LIB} /out:${LOADER_EFI_LIBRARY} ${loader_objects}
  DEPENDS ${loader_objects}
  COMMENT "efi: archive the loader" VERBATIM)
add_custom_target(loader_efi_library DEPENDS ${LOADER_EFI_LIBRARY})
add_dependencies(loader_efi_library thunk64_image boot_pictures)

# efi_image(NAME OUTPUT ENTRY SUBSYSTEM [DEBUG_OUTPUT FILE] SOURCES...): one EFI image from
# the given sources and the loader's library; SUBSYSTEM is efi_application or
# efi_runtime_driver. With DEBUG_OUTPUT, FILE is the same image linked with its DWARF kept:
# its code and addresses are the stripped image's, so a debugger loads its symbols for the
# running one. The image's target depends on the library's (so the library's commands run
# in that target alone; a parallel build never runs them twice).
function(efi_image name output entry subsystem)
  cmake_parse_arguments(PARSE_ARGV 4 EFI "" "DEBUG_OUTPUT" "")
  efi_compile(${name} objects ${EFI_UNPARSED_ARGUMENTS})
  set(inputs ${objects} ${LOADER_EFI_LIBRARY})
  add_custom_command(OUTPUT ${output}
    COMMAND ${EFI_LINK} ${EFI_LINK_FLAGS} /subsystem:${subsystem} /entry:${entry} /out:${output} ${inputs}
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/check-efi-image ${subsystem} ${output} ${inputs}
    DEPENDS ${inputs} ${CMAKE_SOURCE_DIR}/scripts/check-efi-image
    COMMENT "efi: link ${output}" VERBATIM)
  set(outputs ${output})
  if(EFI_DEBUG_OUTPUT)
    string(REPLACE "/debug:none" "/debug:dwarf" debug_link_flags "${EFI_LINK_FLAGS}")
    add_custom_command(OUTPUT ${EFI_DEBUG_OUTPUT}
      COMMAND ${EFI_LINK} ${debug_link_flags} /subsystem:${subsystem} /entry:${entry} /out:${EFI_DEBUG_OUTPUT}
              ${inputs}
      DEPENDS ${inputs}
      COMMENT "efi: link ${EFI_DEBUG_OUTPUT}" VERBATIM)
    list(APPEND outputs ${EFI_DEBUG_OUTPUT})
  endif()
  add_custom_target(${name} ALL DEPENDS ${outputs})
  add_dependencies(${name} loader_efi_library thunk64_image boot_pictures)
endfunction()

efi_image(loader_efi ${CMAKE_BINARY_DIR}/efi/dida.zur LoaderMain efi_application
  DEBUG_OUTPUT ${CMAKE_BINARY_DIR}/efi/dida.debug.zur)

include(${CMAKE_SOURCE_DIR}/cmake/platform.cmake)

# The QEMU harness's own EFI programs: the platform shim and the small test images.
# Each folder e2e/efi/NAME holds one program, linked with the loader's library so that
# memory, text and formatting helpers are the same ones the loader uses. A folder named
# *variables is a runtime driver.
file(GLOB E2E_EFI_DIRS LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/e2e/efi/*)
foreach(appdir ${E2E_EFI_DIRS})
  if(IS_DIRECTORY ${appdir})
    get_filename_component(appname ${appdir} NAME)
    file(GLOB_RECURSE app_sources CONFIGURE_DEPENDS ${appdir}/*.cpp)
    if(appname STREQUAL "shim")
      list(APPEND app_sources ${PLATFORM_LAYER_SOURCES})
    endif()
    if(appname STREQUAL "probe")
      list(APPEND app_sources ${CMAKE_SOURCE_DIR}/tests/conformance/conformance_cases.cpp)
    endif()
    set(subsystem efi_application)
    if(appname MATCHES "variables$")
      set(subsystem efi_runtime_driver)
    endif()
    efi_image(e2e_${appname} ${CMAKE_BINARY_DIR}/efi/${appname}.efi EfiAppMain ${subsystem} ${app_sources})
  endif()
endforeach()
include(${CMAKE_SOURCE_DIR}/cmake/e2e_restore.cmake)
include(${CMAKE_SOURCE_DIR}/cmake/e2e_unlock.cmake)
