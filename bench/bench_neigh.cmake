# A reachable neighbour entry: its lookup among 1000 entries and its
# output path to a driver that only takes the packets: bench_neigh.

zelvo_add_benchmark(bench_neigh
  SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_neigh.cpp
  LIBRARIES zelvo_bench_core_boot)
