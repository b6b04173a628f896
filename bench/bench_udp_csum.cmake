# The UDP checksum of payloads from 64 bytes to 64 KiB beside a plain
# RFC 1071 loop: bench_udp_csum.

zelvo_add_benchmark(bench_udp_csum
  SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_udp_csum.cpp
  LIBRARIES zelvo_bench_core_boot)
