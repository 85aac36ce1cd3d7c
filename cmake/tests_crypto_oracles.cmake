# Peers the crypto and decompression tests compare against: OpenSSL, zlib and LZ4, the
# 32-bit builds from Debian (the tests are 32-bit programs).
set(ORACLE_LIBRARY_DIR /usr/lib/i386-linux-gnu)
foreach(lib crypto z lz4)
  find_library(ORACLE_${lib} NAMES ${lib} PATHS ${ORACLE_LIBRARY_DIR} NO_DEFAULT_PATH REQUIRED)
  target_link_libraries(host_tests PRIVATE ${ORACLE_${lib}})
endforeach()
# The low-level AES key-wrap calls are the only OpenSSL interface for a custom initial value.
target_compile_options(host_tests PRIVATE -Wno-deprecated-declarations)
