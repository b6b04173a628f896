# Benchmarks of the library's checksums, hashes and LZO against independent
# libraries (host only, not a test): bench_lib. They measure the kernel's
# code as the image compiles it (-O2, the kernel's dialect flags), so the
# kernel sources they need are built a second time here, without the
# sanitizers of the host test tree, and the program itself likewise.

find_library(ZELVO_BENCHMARK_I386 NAMES benchmark PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH)
if(NOT ZELVO_BENCHMARK_I386)
  message(WARNING "32-bit Google Benchmark not found (libbenchmark-dev:i386): benchmarks skipped")
  return()
endif()
find_library(ZELVO_BENCH_LIBZ NAMES z PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH REQUIRED)
find_library(ZELVO_BENCH_LIBLZO2 NAMES lzo2 PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH REQUIRED)
find_library(ZELVO_BENCH_LIBXXHASH NAMES xxhash PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH REQUIRED)
find_library(ZELVO_BENCH_LIBCRYPTO NAMES crypto PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH REQUIRED)

# Only -m32 and unsigned char from the tree's options: no sanitizers.
set(_bench_base -m32 -funsigned-char)

set(_bench_kernel_sources
  ${CMAKE_SOURCE_DIR}/lib/crc32.cpp
  ${CMAKE_SOURCE_DIR}/lib/xxhash.cpp
  ${CMAKE_SOURCE_DIR}/lib/lzo/lzo1x_compress.cpp
  ${CMAKE_SOURCE_DIR}/lib/lzo/lzo1x_decompress_safe.cpp
  ${CMAKE_SOURCE_DIR}/lib/crypto/sha256.cpp
  ${CMAKE_SOURCE_DIR}/lib/crypto/utils.cpp
  ${CMAKE_SOURCE_DIR}/bench/bench_support.cpp)
add_library(zelvo_bench_kernel STATIC ${_bench_kernel_sources})
target_include_directories(zelvo_bench_kernel PUBLIC ${ZELVO_INCLUDE_DIRS}
  ${CMAKE_SOURCE_DIR}/arch/powerpc/include)
target_compile_definitions(zelvo_bench_kernel PUBLIC ZELVO_HOST_BUILD=1 __KERNEL__=1)
set_target_properties(zelvo_bench_kernel PROPERTIES
  COMPILE_OPTIONS "${_bench_base};${ZELVO_KERNEL_CXX_FLAGS};-O2")

add_executable(bench_lib ${CMAKE_SOURCE_DIR}/bench/bench_lib.cpp
  ${CMAKE_SOURCE_DIR}/tests/lib/lzo/lzo_ref.c)
target_include_directories(bench_lib PRIVATE ${CMAKE_SOURCE_DIR}/tests/lib/lzo)
set_target_properties(bench_lib PROPERTIES
  COMPILE_OPTIONS "${_bench_base};-O2"
  LINK_OPTIONS "-m32"
  ZELVO_HOST_ZLIB ON)
target_link_libraries(bench_lib PRIVATE zelvo_bench_kernel ${ZELVO_BENCHMARK_I386}
  ${ZELVO_BENCH_LIBZ} ${ZELVO_BENCH_LIBLZO2} ${ZELVO_BENCH_LIBXXHASH} ${ZELVO_BENCH_LIBCRYPTO}
  Threads::Threads)
