# The QEMU scenarios' test kernel: 32-bit entry code assembled into an x86-64 ELF object,
# linked where kernels live (the header page at 0xFFFFFF8000200000, physical 0x200000) and
# wrapped as a 64-bit Mach-O image by machotool, marked position-independent (its code only
# reaches data relative to itself, so the loader may slide it). Two images, the bare kernel
# and the one the kernel caches hold; mkcache packs the latter with both encoders. All in
# BUILD/e2e-kernel.
find_program(E2E_KERNEL_LD ld.lld REQUIRED)
set(E2E_KERNEL_DIR ${CMAKE_BINARY_DIR}/e2e-kernel)
set(E2E_KERNEL_SOURCE ${CMAKE_SOURCE_DIR}/e2e/kernel/test_kernel.S)

function(e2e_kernel_image name)
  set(object ${E2E_KERNEL_DIR}/${name}.o)
  set(elf ${E2E_KERNEL_DIR}/${name}.elf)
  set(image ${E2E_KERNEL_DIR}/${name})
  add_custom_command(OUTPUT ${image}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${E2E_KERNEL_DIR}
    COMMAND ${EFI_CXX} --target=x86_64-unknown-none-elf -x assembler-with-cpp ${ARGN} -c ${E2E_KERNEL_SOURCE}
            -o ${object}
    COMMAND ${E2E_KERNEL_LD} -o ${elf} ${object} -Ttext=0xFFFFFF8000201000 -e _start -z max-page-size=4096
            -z norelro
    COMMAND $<TARGET_FILE:machotool> --elf ${elf} --out ${image} --pie
    DEPENDS ${E2E_KERNEL_SOURCE} machotool
    COMMENT "e2e: test kernel ${name}" VERBATIM)
endfunction()

function(e2e_kernel_cache name compression)
  add_custom_command(OUTPUT ${E2E_KERNEL_DIR}/${name}
    COMMAND $<TARGET_FILE:mkcache> --in ${E2E_KERNEL_DIR}/test-kernel-cache --out ${E2E_KERNEL_DIR}/${name}
            --compression ${compression}
    DEPENDS ${E2E_KERNEL_DIR}/test-kernel-cache mkcache
    COMMENT "e2e: kernel cache ${name}" VERBATIM)
endfunction()

e2e_kernel_image(test-kernel)
e2e_kernel_image(test-kernel-cache -DIMAGE_CACHE)
e2e_kernel_cache(kernelcache.lzvn lzvn)
e2e_kernel_cache(kernelcache.lzss lzss)
add_custom_target(e2e_kernel ALL DEPENDS ${E2E_KERNEL_DIR}/test-kernel ${E2E_KERNEL_DIR}/test-kernel-cache
                                         ${E2E_KERNEL_DIR}/kernelcache.lzvn ${E2E_KERNEL_DIR}/kernelcache.lzss)
