# The restore stub of the harness's hibernation images: 32-bit freestanding code from
# e2e/restore/ (with the test kernel's report helpers), linked at the page mkhibernate
# puts the restore code at by default and turned into a flat binary:
# build/e2e/restore-stub.bin.
find_program(RESTORE_LD ld.lld REQUIRED)
set(RESTORE_BASE 0x8000000)
set(RESTORE_DIR ${CMAKE_SOURCE_DIR}/e2e/restore)
set(RESTORE_CXX_FLAGS
  --target=i686-unknown-none-elf -std=c++20 -ffreestanding -nostdinc -fno-exceptions -fno-rtti
  -fno-threadsafe-statics -fno-stack-protector -fno-pic -mgeneral-regs-only -fno-asynchronous-unwind-tables
  -fno-unwind-tables -fno-builtin -O2 -Wall -Wextra -Werror -I${CMAKE_SOURCE_DIR} -DE2E_RESTORE_STUB=1)
set(RESTORE_SOURCES ${RESTORE_DIR}/entry.S ${RESTORE_DIR}/restore_main.cpp
  ${CMAKE_SOURCE_DIR}/e2e/testkernel/debug_console.cpp ${CMAKE_SOURCE_DIR}/e2e/testkernel/hex_block.cpp
  ${CMAKE_SOURCE_DIR}/e2e/testkernel/crc32.cpp)
set(restore_objects)
foreach(src ${RESTORE_SOURCES})
  get_filename_component(base ${src} NAME)
  set(obj ${CMAKE_BINARY_DIR}/restore/${base}.o)
  add_custom_command(OUTPUT ${obj}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/restore
    COMMAND ${EFI_CXX} ${RESTORE_CXX_FLAGS} -MD -MF ${obj}.d -c ${src} -o ${obj}
    DEPENDS ${src} DEPFILE ${obj}.d
    COMMENT "restore stub: ${base}" VERBATIM)
  list(APPEND restore_objects ${obj})
endforeach()
set(RESTORE_STUB ${CMAKE_BINARY_DIR}/e2e/restore-stub.bin)
add_custom_command(OUTPUT ${RESTORE_STUB}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/e2e
  COMMAND ${RESTORE_LD} -m elf_i386 -T ${RESTORE_DIR}/restore.ld --defsym=RESTORE_BASE=${RESTORE_BASE}
          -o ${CMAKE_BINARY_DIR}/restore/restore.elf ${restore_objects}
  COMMAND ${RESTORE_LD} -m elf_i386 -T ${RESTORE_DIR}/restore.ld --defsym=RESTORE_BASE=${RESTORE_BASE}
          --oformat binary -o ${RESTORE_STUB} ${restore_objects}
  DEPENDS ${restore_objects} ${RESTORE_DIR}/restore.ld
  COMMENT "restore stub: link ${RESTORE_STUB}" VERBATIM)
add_custom_target(e2e_restore_stub ALL DEPENDS ${RESTORE_STUB})
