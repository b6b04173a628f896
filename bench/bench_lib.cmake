# The library's checksums, hashes and LZO against independent libraries:
# bench_lib. The kernel sources it measures are built a second time as the
# image compiles them.

find_library(ZELVO_BENCH_LIBZ NAMES z PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH REQUIRED)
find_library(ZELVO_BENCH_LIBLZO2 NAMES lzo2 PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH REQUIRED)
find_library(ZELVO_BENCH_LIBXXHASH NAMES xxhash PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH REQUIRED)
find_library(ZELVO_BENCH_LIBCRYPTO NAMES crypto PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH REQUIRED)

zelvo_bench_kernel_library(zelvo_bench_kernel
  ${CMAKE_SOURCE_DIR}/lib/crc32.cpp
  ${CMAKE_SOURCE_DIR}/lib/xxhash.cpp
  ${CMAKE_SOURCE_DIR}/lib/lzo/lzo1x_compress.cpp
  ${CMAKE_SOURCE_DIR}/lib/lzo/lzo1x_decompress_safe.cpp
  ${CMAKE_SOURCE_DIR}/lib/crypto/sha256.cpp
  ${CMAKE_SOURCE_DIR}/lib/crypto/utils.cpp
  ${CMAKE_SOURCE_DIR}/bench/bench_support.cpp)

zelvo_add_benchmark(bench_lib
  SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_lib.cpp ${CMAKE_SOURCE_DIR}/tests/lib/lzo/lzo_ref.c
  LIBRARIES zelvo_bench_kernel ${ZELVO_BENCH_LIBZ} ${ZELVO_BENCH_LIBLZO2} ${ZELVO_BENCH_LIBXXHASH}
    ${ZELVO_BENCH_LIBCRYPTO})
target_include_directories(bench_lib PRIVATE ${CMAKE_SOURCE_DIR}/tests/lib/lzo)
set_target_properties(bench_lib PROPERTIES ZELVO_HOST_ZLIB ON)
