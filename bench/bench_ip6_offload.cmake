# IPv6 segmentation and receive aggregation beside IPv4's: a 64-segment
# TCP-over-IPv6 poll merged and a 64 KiB TCP-over-IPv6 send cut, each
# against the same work over IPv4: bench_ip6_offload.

zelvo_add_benchmark(bench_ip6_offload
  SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_ip6_offload.cpp
  LIBRARIES zelvo_bench_core_boot)
