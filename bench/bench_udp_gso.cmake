# UDP segmentation: one 63,000-byte UDP segmentation packet cut into 45
# datagrams in software beside building the same 45 datagrams one by one,
# each summed on its own: bench_udp_gso.

zelvo_add_benchmark(bench_udp_gso
  SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_udp_gso.cpp
  LIBRARIES zelvo_bench_core_boot)
