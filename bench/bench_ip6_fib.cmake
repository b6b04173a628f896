# IPv6 longest-prefix lookups in one routing table of 10,000 routes beside a
# linear scan of the same prefixes sorted by length: bench_ip6_fib.

zelvo_add_benchmark(bench_ip6_fib
  SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_ip6_fib.cpp
  LIBRARIES zelvo_bench_core_boot)
