# Established TCP socket lookups among 65,536 connected sockets beside a
# host hash map of the same four-tuples: bench_inet_lookup.

zelvo_add_benchmark(bench_inet_lookup
  SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_inet_lookup.cpp
  LIBRARIES zelvo_bench_core_boot)
