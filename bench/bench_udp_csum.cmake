# The UDP checksum of a datagram (pseudo-header plus payload, folded) as the
# send and receive paths compute it, beside a plain RFC 1071 loop:
# bench_udp_csum. Only the architecture's checksum routine is needed.

zelvo_bench_kernel_library(zelvo_bench_udp_csum ${CMAKE_SOURCE_DIR}/arch/host/lib/checksum.cpp)

zelvo_add_benchmark(bench_udp_csum
  SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_udp_csum.cpp
  LIBRARIES zelvo_bench_udp_csum)
