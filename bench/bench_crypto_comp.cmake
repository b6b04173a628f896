# The compressors through the legacy compression calls, beside liblzo2
# (through lzo_ref.c: its names are the kernel's), the host's zlib (whose
# header must win over the kernel's own copy) and zstd's own calls of the
# dependency build: bench_crypto_comp.

find_library(ZELVO_BENCH_LIBZ NAMES z PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH REQUIRED)
find_library(ZELVO_BENCH_LIBLZO2 NAMES lzo2 PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH REQUIRED)

zelvo_add_benchmark(bench_crypto_comp
  SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_crypto_comp.cpp ${CMAKE_SOURCE_DIR}/tests/lib/lzo/lzo_ref.c
  LIBRARIES zelvo_bench_core_boot ${ZELVO_BENCH_LIBZ} ${ZELVO_BENCH_LIBLZO2})
target_include_directories(bench_crypto_comp PRIVATE ${CMAKE_SOURCE_DIR}/tests/lib/lzo)
set_target_properties(bench_crypto_comp PROPERTIES ZELVO_HOST_ZLIB ON)
