# UDP socket lookups among 10,000 bound sockets beside a host hash map of
# the same tuples: bench_udp_lookup.

zelvo_add_benchmark(bench_udp_lookup
  SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_udp_lookup.cpp
  LIBRARIES zelvo_bench_core_boot)
