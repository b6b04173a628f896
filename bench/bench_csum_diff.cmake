# The checksum difference of packet programs over 512 bytes (256 old and
# 256 new) beside a plain ones'-complement loop over the same words:
# bench_csum_diff.

zelvo_add_benchmark(bench_csum_diff
  SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_csum_diff.cpp
  LIBRARIES zelvo_bench_kernel_all)
