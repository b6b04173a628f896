# The Internet sum over a socket buffer's 17 page fragments beside the same
# bytes summed flat: bench_skb_csum.

zelvo_add_benchmark(bench_skb_csum
  SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_skb_csum.cpp
  LIBRARIES zelvo_bench_core_boot)
