# make bench: the decompression, checksum and crypto routines and the property-list parser at the firmware image's
# optimisation level and ISA baseline, in a 32-bit program linked with Google Benchmark and
# the anchors (OpenSSL, zlib, LZ4; Debian's i386 builds). Built only on request.
if(NOT DIDA_FUZZ)
  file(GLOB BENCH_KERNEL_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/crypto/*.cpp
       ${CMAKE_SOURCE_DIR}/decompress/*.cpp ${CMAKE_SOURCE_DIR}/arch/cpu_features.cpp)
  add_library(bench_kernels STATIC EXCLUDE_FROM_ALL ${BENCH_KERNEL_SOURCES})
  target_include_directories(bench_kernels PUBLIC ${CMAKE_SOURCE_DIR})
  # -fno-pic as well: the firmware image's code addresses its tables directly, which leaves
  # the decoders the register a position-independent build spends on the table base.
  target_compile_options(bench_kernels PRIVATE -O2 -march=i686 -mno-sse -mno-sse2 -mno-mmx -fno-pic -fno-exceptions
                                               -fno-rtti -fno-threadsafe-statics -Werror)

  # The property-list reader with the tracked allocator it parses into, for the parse benchmark.
  file(GLOB BENCH_PLIST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/plist/plist_*.cpp)
  list(FILTER BENCH_PLIST_SOURCES EXCLUDE REGEX "plist_writer")
  add_library(bench_plist STATIC EXCLUDE_FROM_ALL ${BENCH_PLIST_SOURCES} ${CMAKE_SOURCE_DIR}/firmware/memory.cpp
              ${CMAKE_SOURCE_DIR}/firmware/firmware_refs.cpp ${CMAKE_SOURCE_DIR}/firmware/text_string.cpp
              ${CMAKE_SOURCE_DIR}/firmware/text_parse.cpp)
  target_include_directories(bench_plist PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(bench_plist PRIVATE -O2 -march=i686 -fno-exceptions -fno-rtti -fno-threadsafe-statics)

  # The whole kernel-cache path: the loader's own code on the simulated firmware.
  add_executable(dida_bench_cache EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/bench/cache_path/bench_cache_path.cpp)
  target_include_directories(dida_bench_cache PRIVATE ${CMAKE_SOURCE_DIR})
  # The decoders and the checksum come from bench_kernels, listed first so the linker takes
  # them from there: built as the firmware image builds them, not at the host tests' -O1.
  target_link_libraries(dida_bench_cache PRIVATE bench_kernels simfw loader_host simfw)
  find_library(BENCH_CACHE_LZ4 NAMES lz4 PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH)
  if(BENCH_CACHE_LZ4)
    target_link_libraries(dida_bench_cache PRIVATE ${BENCH_CACHE_LZ4})
  endif()
  set_target_properties(dida_bench_cache PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)

  file(GLOB BENCH_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*.cpp)
  add_executable(dida_bench EXCLUDE_FROM_ALL ${BENCH_SOURCES} ${CMAKE_SOURCE_DIR}/tools/lib/lz_match_finder.cpp
                 ${CMAKE_SOURCE_DIR}/tools/lib/lzvn_encoder.cpp ${CMAKE_SOURCE_DIR}/tools/lib/lzss_encoder.cpp)
  target_include_directories(dida_bench PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(dida_bench PRIVATE -O2 -Wno-deprecated-declarations)
  set(BENCH_LIBRARY_DIR /usr/lib/i386-linux-gnu)
  foreach(lib benchmark crypto z lz4)
    find_library(BENCH_${lib} NAMES ${lib} PATHS ${BENCH_LIBRARY_DIR} NO_DEFAULT_PATH)
    if(BENCH_${lib})
      target_link_libraries(dida_bench PRIVATE ${BENCH_${lib}})
    endif()
  endforeach()
  target_link_libraries(dida_bench PRIVATE bench_kernels bench_plist pthread)
  set_target_properties(dida_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)

  # ISA-L's CRC-32C exists only for x86-64: a 64-bit helper the bench starts and times.
  find_library(BENCH_ISAL NAMES isal PATHS /usr/lib/x86_64-linux-gnu NO_DEFAULT_PATH)
  if(BENCH_ISAL)
    set(ISAL_HELPER ${CMAKE_BINARY_DIR}/bench/isal_crc32c_helper)
    add_custom_command(OUTPUT ${ISAL_HELPER}
                       COMMAND ${CMAKE_C_COMPILER} -m64 -O2 -o ${ISAL_HELPER} ${CMAKE_SOURCE_DIR}/bench/isal_crc32c_helper.c
                               ${BENCH_ISAL}
                       DEPENDS ${CMAKE_SOURCE_DIR}/bench/isal_crc32c_helper.c VERBATIM)
    add_custom_target(isal_crc32c_helper DEPENDS ${ISAL_HELPER})
    add_dependencies(dida_bench isal_crc32c_helper)
  endif()
endif()
