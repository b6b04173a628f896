# 64-byte frames redirected by interface index from one test device to
# another, a poll of 64 at a time, beside the same frames dropped on the
# same path: bench_xdp_redirect.

zelvo_add_benchmark(bench_xdp_redirect
  SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_xdp_redirect.cpp
  LIBRARIES zelvo_bench_core_boot)
