# Longest-prefix lookups in a routing table of 10,000 routes beside a
# binary search of the same prefixes sorted per length: bench_fib_lookup.

zelvo_add_benchmark(bench_fib_lookup
  SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_fib_lookup.cpp
  LIBRARIES zelvo_bench_core_boot)
