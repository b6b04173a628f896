# CUBIC's cube root beside the C library's cbrt, and its congestion-avoidance
# step per ACK beside Reno's: bench_tcp_cubic.

zelvo_add_benchmark(bench_tcp_cubic
  SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_tcp_cubic.cpp
  LIBRARIES zelvo_bench_core_boot)
