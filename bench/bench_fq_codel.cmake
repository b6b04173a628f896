# fq_codel's enqueue and dequeue per packet over 1 and 1024 active flows,
# beside pfifo_fast doing the same: bench_fq_codel.

zelvo_add_benchmark(bench_fq_codel
  SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_fq_codel.cpp
  LIBRARIES zelvo_bench_core_boot)
