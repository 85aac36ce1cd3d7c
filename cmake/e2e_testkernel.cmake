# The QEMU scenarios' test kernel: 64-bit code from e2e/testkernel/, linked at kernel
# virtual addresses and wrapped as a Mach-O image by machotool. Two variants: one at fixed
# addresses (large code model, absolute references) and one position-independent, which
# the loader may slide. Outputs: build/e2e/testkernel and build/e2e/testkernel-pie.
find_program(TESTKERNEL_CXX clang++ REQUIRED)
find_program(TESTKERNEL_LINK ld.lld REQUIRED)

set(TESTKERNEL_DIR ${CMAKE_SOURCE_DIR}/e2e/testkernel)
set(TESTKERNEL_TEXT_ADDRESS 0xFFFFFF8000201000)
set(TESTKERNEL_CXX_FLAGS
  --target=x86_64-unknown-none-elf -std=c++20 -ffreestanding -nostdinc -fno-exceptions -fno-rtti
  -fno-threadsafe-statics -fno-stack-protector -mno-red-zone -mgeneral-regs-only
  -fno-asynchronous-unwind-tables -fno-unwind-tables -O2 -Wall -Wextra -Werror
  -I${CMAKE_SOURCE_DIR} -DTESTKERNEL_TEXT_ADDRESS=${TESTKERNEL_TEXT_ADDRESS}ULL)
set(TESTKERNEL_LINK_FLAGS -T ${TESTKERNEL_DIR}/kernel.ld -z max-page-size=4096 -z norelro)
set(TESTKERNEL_MACHO_FLAGS --elf-symbols --section-ordinal __DATA,__data:15)
file(GLOB TESTKERNEL_SOURCES CONFIGURE_DEPENDS ${TESTKERNEL_DIR}/*.cpp ${TESTKERNEL_DIR}/*.S)

# testkernel_variant(NAME PIE CODE_FLAGS... ): build/e2e/NAME, intermediates in build/testkernel/NAME/.
function(testkernel_variant name pie)
  set(objdir ${CMAKE_BINARY_DIR}/testkernel/${name})
  if(pie)
    set(link_mode -pie --no-dynamic-linker)
    set(macho_mode --pie)
  else()
    set(link_mode --no-pie)
    set(macho_mode)
  endif()
  set(objects)
  foreach(src ${TESTKERNEL_SOURCES})
    get_filename_component(base ${src} NAME)
    set(obj ${objdir}/${base}.o)
    add_custom_command(OUTPUT ${obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${objdir}
      COMMAND ${TESTKERNEL_CXX} ${TESTKERNEL_CXX_FLAGS} ${ARGN} -DTESTKERNEL_PIE=${pie} -MD -MF ${obj}.d
              -c ${src} -o ${obj}
      DEPENDS ${src} DEPFILE ${obj}.d
      COMMENT "testkernel: ${name} ${base}" VERBATIM)
    list(APPEND objects ${obj})
  endforeach()
  set(elf ${objdir}/kernel.elf)
  set(out ${CMAKE_BINARY_DIR}/e2e/${name})
  add_custom_command(OUTPUT ${out}
    COMMAND ${TESTKERNEL_LINK} ${TESTKERNEL_LINK_FLAGS} ${link_mode} -o ${elf} ${objects}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/e2e
    COMMAND $<TARGET_FILE:machotool> --out ${out} --elf ${elf} ${TESTKERNEL_MACHO_FLAGS} ${macho_mode}
    DEPENDS ${objects} ${TESTKERNEL_DIR}/kernel.ld machotool
    COMMENT "testkernel: link ${out}" VERBATIM)
  add_custom_target(e2e_${name} ALL DEPENDS ${out})
  add_dependencies(e2e_${name} machotool)
endfunction()

testkernel_variant(testkernel 0 -fno-pic -mcmodel=large)
testkernel_variant(testkernel-pie 1 -fPIE)

# Kernel caches holding the test kernel, for the scenarios that boot through a cache:
# build/e2e/testkernel-cache.lzvn (the position-independent kernel, which may be slid) and
# build/e2e/testkernel-cache.lzss (the fixed one).
if(TARGET mkcache)
  foreach(triple "testkernel-cache;testkernel-pie;lzvn" "testkernel-cache;testkernel;lzss")
    list(GET triple 0 name)
    list(GET triple 1 image)
    list(GET triple 2 compression)
    set(cache ${CMAKE_BINARY_DIR}/e2e/${name}.${compression})
    add_custom_command(OUTPUT ${cache}
      COMMAND $<TARGET_FILE:mkcache> --in ${CMAKE_BINARY_DIR}/e2e/${image} --out ${cache} --compression ${compression}
      DEPENDS ${CMAKE_BINARY_DIR}/e2e/${image} mkcache
      COMMENT "testkernel: kernel cache ${cache}" VERBATIM)
    add_custom_target(e2e_${name}_${compression} ALL DEPENDS ${cache})
    # Without the target order both targets would run the kernel's link at once.
    add_dependencies(e2e_${name}_${compression} e2e_${image})
  endforeach()

  # The large caches the kernelcache-large-* scenarios boot: the fixed test kernel with a
  # 22 MiB segment of real x86-64 code, made as the whole-path bench's cache is, packed in
  # both codecs: build/e2e/largecache/cache.{lzvn,lzss}; code.bin holds the segment's bytes.
  # The segment sits at 32 MiB: OVMF keeps 0x800000-0x1710000 reserved, so the bench's
  # address (4 MiB) cannot be allocated there.
  set(large ${CMAKE_BINARY_DIR}/e2e/largecache)
  add_custom_command(OUTPUT ${large}/cache.lzvn ${large}/cache.lzss
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/bench-cache ${CMAKE_BINARY_DIR} ${large} 0xFFFFFF8002000000
    DEPENDS ${CMAKE_BINARY_DIR}/e2e/testkernel ${CMAKE_SOURCE_DIR}/scripts/bench-cache machotool mkcache
    COMMENT "testkernel: large kernel caches in ${large}" VERBATIM)
  add_custom_target(e2e_largecache ALL DEPENDS ${large}/cache.lzvn ${large}/cache.lzss)
  add_dependencies(e2e_largecache e2e_testkernel)
endif()
