# ACK processing over a 1,000-segment retransmit tree, with and without
# SACK, per ACK: bench_tcp_ack (no reference).

zelvo_add_benchmark(bench_tcp_ack
  SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_tcp_ack.cpp
  LIBRARIES zelvo_bench_core_boot)
