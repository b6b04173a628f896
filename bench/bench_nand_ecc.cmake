# The software Hamming code of NAND pages beside zlib's CRC-32 over the
# same 512-byte step (one pass over the memory) and beside the tests'
# bit-serial form of the code: bench_nand_ecc.

find_library(ZELVO_BENCH_LIBZ NAMES z PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH REQUIRED)

zelvo_add_benchmark(bench_nand_ecc
  SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_nand_ecc.cpp
  LIBRARIES zelvo_bench_kernel_all ${ZELVO_BENCH_LIBZ})
target_include_directories(bench_nand_ecc PRIVATE ${CMAKE_SOURCE_DIR}/tests/drivers/mtd/nand)
set_target_properties(bench_nand_ecc PROPERTIES ZELVO_HOST_ZLIB ON)
