# The flash file system's node CRC (the sealing of a largest data node,
# 4144 bytes) beside zlib's crc32 over the same bytes: bench_ubifs. The
# codec is built a second time as the image compiles it.
find_library(ZELVO_BENCH_LIBZ NAMES z PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH REQUIRED)
zelvo_add_benchmark(bench_ubifs
  SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_ubifs.cpp
  LIBRARIES zelvo_bench_kernel_all ${ZELVO_BENCH_LIBZ})
set_target_properties(bench_ubifs PROPERTIES ZELVO_HOST_ZLIB ON)
