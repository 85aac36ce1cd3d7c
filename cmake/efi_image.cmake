# The firmware image: each loader source compiled by clang for IA32 UEFI, linked by
# lld-link into a relocatable PE32 EFI application with no imports.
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

# efi_image(NAME OUTPUT ENTRY SUBSYSTEM [DEBUG_OUTPUT FILE] SOURCES...): one EFI image from
# the given sources; SUBSYSTEM is efi_application or efi_runtime_driver. With DEBUG_OUTPUT,
# the objects carry DWARF and FILE is the same image linked with it kept: its code and
# addresses are the stripped image's, so a debugger loads its symbols for the running one.
function(efi_image name output entry subsystem)
  cmake_parse_arguments(PARSE_ARGV 4 EFI "" "DEBUG_OUTPUT" "")
  set(compile_flags ${EFI_CXX_FLAGS})
  if(EFI_DEBUG_OUTPUT)
    list(APPEND compile_flags -gdwarf-4)
  endif()
  set(objects)
  foreach(src ${EFI_UNPARSED_ARGUMENTS})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
    string(REPLACE "/" "_" flat ${rel})
    set(obj ${CMAKE_BINARY_DIR}/efi/obj/${name}/${flat}.obj)
    add_custom_command(OUTPUT ${obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/efi/obj/${name}
      COMMAND ${EFI_CXX} ${compile_flags} -MD -MF ${obj}.d -c ${src} -o ${obj}
      DEPENDS ${src} DEPFILE ${obj}.d
      COMMENT "efi: ${rel}" VERBATIM)
    list(APPEND objects ${obj})
  endforeach()
  add_custom_command(OUTPUT ${output}
    COMMAND ${EFI_LINK} ${EFI_LINK_FLAGS} /subsystem:${subsystem} /entry:${entry} /out:${output} ${objects}
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/check-efi-image ${subsystem} ${output} ${objects}
    DEPENDS ${objects} ${CMAKE_SOURCE_DIR}/scripts/check-efi-image
    COMMENT "efi: link ${output}" VERBATIM)
  set(outputs ${output})
  if(EFI_DEBUG_OUTPUT)
    string(REPLACE "/debug:none" "/debug:dwarf" debug_link_flags "${EFI_LINK_FLAGS}")
    add_custom_command(OUTPUT ${EFI_DEBUG_OUTPUT}
      COMMAND ${EFI_LINK} ${debug_link_flags} /subsystem:${subsystem} /entry:${entry} /out:${EFI_DEBUG_OUTPUT}
              ${objects}
      DEPENDS ${objects}
      COMMENT "efi: link ${EFI_DEBUG_OUTPUT}" VERBATIM)
    list(APPEND outputs ${EFI_DEBUG_OUTPUT})
  endif()
  add_custom_target(${name} ALL DEPENDS ${outputs})
  add_dependencies(${name} thunk64_image boot_pictures)
endfunction()

efi_image(loader_efi ${CMAKE_BINARY_DIR}/efi/dida.zur LoaderMain efi_application
  DEBUG_OUTPUT ${CMAKE_BINARY_DIR}/efi/dida.debug.zur ${LOADER_TARGET_SOURCES})

include(${CMAKE_SOURCE_DIR}/cmake/platform.cmake)

# The QEMU harness's own EFI programs: the platform shim and the small test images.
# Each folder e2e/efi/NAME holds one program, linked with the loader's own code (the
# linker keeps only what the program reaches) so that memory, text and formatting
# helpers are the same ones the loader uses. A folder named *variables is a runtime driver.
set(EFI_SUPPORT_SOURCES ${LOADER_TARGET_SOURCES})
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
    efi_image(e2e_${appname} ${CMAKE_BINARY_DIR}/efi/${appname}.efi EfiAppMain ${subsystem} ${app_sources}
      ${EFI_SUPPORT_SOURCES})
  endif()
endforeach()
include(${CMAKE_SOURCE_DIR}/cmake/e2e_restore.cmake)
include(${CMAKE_SOURCE_DIR}/cmake/e2e_unlock.cmake)
